/*
 * Moves bytes between callers and a Reader or Writer through one heap buffer per object. When
 * reading, pos_ to end_ marks the unread bytes, and the source is asked again only once that range
 * is empty. When writing, the first len_ bytes wait for dst, and Write chooses between copying, a
 * direct write and a gathered one. A failure of dst is kept in err_, so nothing is sent after a
 * gap.
 */
#include "platform/buffered.h"

#include <algorithm>
#include <cstring>

namespace qarn::platform {

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), buf_(new uint8_t[size == 0 ? 1 : size]), size_(size == 0 ? 1 : size) {}

Result<size_t> BufferedReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (pos_ == end_) {
    if (eof_) return size_t{0};
    // A read as large as the buffer would only be copied out of it again.
    if (out.size() >= size_) {
      auto n = src_.Read(out);
      if (!n) return n;
      if (*n == 0) eof_ = true;
      return n;
    }
    auto n = src_.Read(std::span<uint8_t>(buf_.get(), size_));
    if (!n) return n;
    if (*n == 0) {
      eof_ = true;
      return size_t{0};
    }
    pos_ = 0;
    end_ = *n;
  }
  // May give less than asked: with 3 bytes left and room for 10 it returns 3, and the next call
  // refills.
  size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

Status BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    auto n = Read(out.subspan(filled));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(filled == 0 ? EofError() : UnexpectedEofError());
    filled += *n;
  }
  return {};
}

BufferedWriter::BufferedWriter(Writer& dst, size_t size)
    : dst_(dst), buf_(new uint8_t[size == 0 ? 1 : size]), size_(size == 0 ? 1 : size) {}

Status BufferedWriter::WriteThrough(ByteView data) {
  while (!data.empty()) {
    auto n = dst_.Write(data);
    if (!n) {
      err_ = n.error();
      return Fail(*err_);
    }
    // A count of 0 would loop forever and one above data.size() would put subspan out of range, so
    // both count as errors.
    if (*n == 0 || *n > data.size()) {
      err_ = Error("short write", ErrorKind::kIo);
      return Fail(*err_);
    }
    data = data.subspan(*n);
  }
  return {};
}

Result<size_t> BufferedWriter::Write(ByteView in) {
  if (err_) return Fail(*err_);
  size_t total = in.size();
  if (len_ == 0 && in.size() >= size_) {
    if (auto st = WriteThrough(in); !st) return Fail(st.error());
    return total;
  }
  if (len_ > 0 && in.size() >= size_) {
    // A large write after buffered bytes: both go out in one gathered write,
    // and the large one is not copied into the buffer.
    auto n = dst_.WriteGather(ByteView(buf_.get(), len_), in);
    if (!n) {
      err_ = n.error();
      return Fail(*err_);
    }
    if (*n != len_ + in.size()) {
      err_ = Error("short write", ErrorKind::kIo);
      return Fail(*err_);
    }
    len_ = 0;
    return total;
  }
  // Here in is shorter than the buffer. With size_ 8, len_ 5 and 6 new bytes, 3 fill the buffer, 8
  // are flushed and the last 3 stay, so len_ ends as 3.
  if (len_ + in.size() > size_) {
    // Fill the buffer first so the bytes reach `dst` in full-buffer writes.
    size_t take = size_ - len_;
    std::memcpy(buf_.get() + len_, in.data(), take);
    len_ += take;
    in = in.subspan(take);
    if (auto st = Flush(); !st) return Fail(st.error());
    if (in.size() >= size_) {
      if (auto st = WriteThrough(in); !st) return Fail(st.error());
      return total;
    }
  }
  if (!in.empty()) std::memcpy(buf_.get() + len_, in.data(), in.size());
  len_ += in.size();
  return total;
}

Status BufferedWriter::Flush() {
  if (err_) return Fail(*err_);
  if (len_ == 0) return {};
  auto st = WriteThrough(ByteView(buf_.get(), len_));
  len_ = 0;
  return st;
}

}  // namespace qarn::platform
