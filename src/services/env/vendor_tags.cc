/*
 * Derives tag strings from address texts, an edge machine description and the host's environment
 * and files. HostIPToHost picks the IPv4 or IPv6 form by the separator it finds in the text.
 * OverwriteDCForPPE renames a data centre according to the flag from GetPPEFlag, which tries its
 * sources in a fixed order and stops at the first hit.
 */
#include "services/env/vendor_tags.h"

#include <vector>

namespace qarn::env {
namespace {

// Empty fields are kept and the result has at least one element, so callers may read p[0]
// unchecked.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

// Pads to at least three characters and never cuts: "5" gives "005", while "1234" stays as it is.
std::string pad3(std::string_view s) {
  std::string out;
  if (s.size() < 3) out.assign(3 - s.size(), '0');
  out += s;
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsPPE(std::string_view s) { return lower(s).find("ppe") != std::string::npos; }

std::string ipv4Host(std::string_view text, const DeploymentData& data) {
  auto p = split(text, '.');
  // The short forms take parts 1 to 3 whatever follows them; a text that
  // lacks one of those parts ("10.1") passes through unchanged instead of
  // indexing parts that are not there. The long form needs exactly four.
  if (p.size() < 4) return std::string(text);
  if (text.starts_with("10.")) {
    return "n" + std::string(p[1]) + "-" + pad3(p[2]) + "-" + pad3(p[3]);
  }
  std::string octet = data.OperatorIPv4FirstOctet();
  // The dot is part of the comparison, so an octet of "1" does not match a text that starts with
  // "12.".
  if (!octet.empty() && text.starts_with(octet + ".")) {
    return "p" + std::string(p[1]) + "-" + pad3(p[2]) + "-" + pad3(p[3]);
  }
  if (p.size() != 4) return std::string(text);
  return "n" + pad3(p[0]) + "-" + pad3(p[1]) + "-" + pad3(p[2]) + "-" + pad3(p[3]);
}

std::string ipv6Host(std::string_view text) {
  auto p = split(text, ':');
  if (p[0] != "fdbd" || p.size() <= 4) return std::string(text);
  size_t nonEmpty = 0;
  for (auto part : p) nonEmpty += part.empty() ? 0 : 1;
  // "fdbd:1:2:3::9" has five non-empty parts and gives "1-p2-t3-n009". The parts are used as
  // written, without parsing the address.
  if (nonEmpty == 5) {
    return std::string(p[1]) + "-p" + std::string(p[2]) + "-t" + std::string(p[3]) + "-n" + pad3(p.back());
  }
  auto ip = ParseIP(text);
  // Not an IPv6 address after all: keep the text rather than invent a name.
  if (!ip || ip->size != 16) return std::string(text);
  std::string out;
  // Other spellings are expanded first and the leading fdbd group is left out:
  // "fdbd:1:2:3:4:5:6:7" gives "1-p2-3-4-5-6-7".
  for (int g = 1; g < 8; ++g) {
    if (g > 1) out += '-';
    if (g == 2) out += 'p';
    AppendHex16(out, unsigned(ip->b[2 * g]) << 8 | ip->b[2 * g + 1]);
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t runOfNameChars(std::string_view s, size_t pos) {
  size_t start = pos;
  while (pos < s.size() && s[pos] != '-' && !isSpace(s[pos])) ++pos;
  return pos - start;
}

}  // namespace

bool IsVorlkHostname(std::string_view name) {
  return name.starts_with("n") || name.starts_with("p") || name.starts_with("dc") || name.starts_with("g");
}

std::string HostIPToHost(std::string_view text, const DeploymentData& data) {
  std::string out;
  if (text.find('.') != std::string_view::npos) {
    out = ipv4Host(text, data);
  } else if (text.find(':') != std::string_view::npos) {
    out = ipv6Host(text);
  }
  // A text with neither a dot nor a colon leaves out empty and so gives "-" too.
  return out.empty() ? "-" : out;
}

// Skips one name after the prefix and returns the next, each ending at a dash, white space or the
// end of the content: "EDGE_MACHINE=edge-ab-cd-01" gives "cd". Both names must be non-empty.
std::string MatchEdgeDC(std::string_view content) {
  for (std::string_view prefix :
       {"EDGE_MACHINE=edge-", "EDGE_MACHINE=external_edge-", "EDGE_MACHINE=internal_edge-"}) {
    if (!content.starts_with(prefix)) continue;
    size_t pos = prefix.size();
    size_t first = runOfNameChars(content, pos);
    if (first == 0) continue;
    pos += first;
    if (pos >= content.size() || content[pos] != '-') continue;
    ++pos;
    size_t second = runOfNameChars(content, pos);
    if (second == 0) continue;
    return std::string(content.substr(pos, second));
  }
  return "";
}

std::string ReadPPEFlagFromText(std::string_view content) {
  size_t pos = 0;
  for (;;) {
    size_t nl = content.find('\n', pos);
    // A last line without a line feed is not looked at.
    if (nl == std::string_view::npos) return "";
    std::string_view line = content.substr(pos, nl - pos);
    if (containsPPE(line)) return std::string(line);
    pos = nl + 1;
  }
}

std::string GetPPEFlag(const HostSources& src) {
  std::string e = src.Getenv("KPX_HOST_ENV");
  if (e.empty()) e = "-";
  // A hit here gives the plain "ppe" whatever the variable holds, whereas the cluster variable and
  // the files below give their own text back.
  if (containsPPE(e) || src.Exists("/opt/tmp/halcyn/ppe")) return "ppe";
  std::string cluster = src.Getenv("KPX_PHYSICAL_CLUSTER");
  if (!cluster.empty() && containsPPE(cluster)) return cluster;
  for (const char* path : {"/opt/tmp/kpx/cluster", "/opt/tmp/kpx/subcluster"}) {
    auto content = src.ReadFile(path, kMaxSmallHostFileBytes);
    // A file that gives no content is passed over, so the second path still gets its turn.
    if (!content) continue;
    std::string flag = ReadPPEFlagFromText(*content);
    if (!flag.empty()) return flag;
  }
  return "";
}

std::string OverwriteDCForPPE(const std::string& dc, const HostSources& src, const DeploymentData& data) {
  std::string f = GetPPEFlag(src);
  if (f == "ppe-va" || f == "ppe-sig") return f;
  // Any other flag, such as a cluster name that merely contains "ppe", leaves the data centre
  // unchanged. For plain "ppe", a name without an entry in data gets the prefix: "d1" becomes
  // "ppe-d1".
  if (f != "ppe" && f != "PPE") return dc;
  if (const std::string* name = data.PPEName(dc)) return *name;
  return "ppe-" + dc;
}

}  // namespace qarn::env
