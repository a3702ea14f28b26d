/*
 * Renders a plain record as one text line, built in a pooled encoder as prefix, pairs, message and
 * line end.
 */
#include "services/logs/log_line.h"

#include <charconv>

#include "services/logs/level.h"

namespace qarn::logs {
namespace {

// Returns the encoder to the pool however the rendering ends.
struct PooledEncoder {
  std::unique_ptr<QXLogKVEncoder> e = encoderPool().Get();
  ~PooledEncoder() { encoderPool().Put(std::move(e)); }
};

}  // namespace

void prefixV1(const LineFormat& f, const LogContext* ctx, int level, const LogTime& t, std::string_view location,
              QXLogKVEncoder& w) {
  std::string& out = w.buffer();
  out += LevelName(level);
  out += ' ';
  out += timeDate(t, f.include_zone).view();
  out += " v1(7) ";
  out += location;
  out += ' ';
  out += f.texts.host_ip.get();
  out += ' ';
  out += f.psm;
  out += ' ';
  out += LogIDDefault(ctx);
  out += ' ';
  out += f.texts.cluster;
  out += ' ';
  out += f.texts.stage;
  out += ' ';
  // Sixteen digits hold any 64-bit value in hex, so to_chars cannot run out of room. There is no
  // padding: 255 gives ff and a missing span id gives 0.
  char hex[16];
  auto r = std::to_chars(hex, hex + sizeof hex, SpanIDFromContext(ctx), 16);
  out.append(hex, r.ptr);
  out += ' ';
}

std::string encode2Text(const LineFormat& f, const LogMsg& record) {
  PooledEncoder pooled;
  QXLogKVEncoder& e = *pooled.e;
  prefixV1(f, record.Ctx.get(), record.Level, record.Time, record.Location, e);
  e.AppendKVs(record.Kvs);
  std::string_view msg = record.Msg;
  // Drops one line end because EndRecord adds its own; a message ending in two still leaves a
  // blank line.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  e.WriteString(msg);
  e.EndRecord();
  // Copied before pooled is destroyed, since the next user of the encoder overwrites its buffer.
  return std::string(e.Bytes());
}

}  // namespace qarn::logs
