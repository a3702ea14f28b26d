// qarn call: send one request to the worker and show its response.
#include <charconv>
#include <chrono>
#include <string>

#include "tool/cli/args.h"
#include "tool/cli/binary_output.h"
#include "tool/cli/body_builder.h"
#include "tool/cli/command.h"
#include "tool/cli/output.h"
#include "tool/cli/worker_client.h"
#include "worker/json/reader.h"
#include "platform/file.h"
#include "platform/stdio.h"

namespace qarn::cli {
namespace {

constexpr std::string_view kHelp = R"(usage: qarn call METHOD [BODY] [--id ID] [--content-type TYPE] [--worker PATH] [-o|--out FILE]
                 [--hold SECONDS]

Sends one request frame to qarn-worker and shows the response.

BODY (at most one kind; without one the request body is empty):
  --body FILE          the body is the file's bytes as they are ("-" reads standard input)
  --body-json TEXT     the body is TEXT, which must be one JSON value
  --set key=value      build a JSON object body; repeat for more keys:
                         key=text        string value
                         key:=json       JSON value (key_id:=7, enabled:=true, list:=[1,2])
                         a.b=text        nested object {"a":{"b":"text"}}

Options:
  --id ID              request id (default "cli")
  --content-type TYPE  request content type (default "application/json")
  --worker PATH        worker executable (default: qarn-worker next to qarn)
  -o, --out FILE       write the body of an ok response to FILE (also when it is
                       empty), replacing FILE whole; after an error response
                       FILE is left as it was; "-" is standard output
  --hold SECONDS       keep the worker's standard input open this long (decimal
                       seconds) before writing the request: its service libraries
                       run meanwhile (liveness every 15 s), which `qarn agent`
                       shows

Output:
  standard error   the response meta as one line of compact JSON, exactly as the
                   worker sent it; for an error response also "qarn: CODE: message"
  standard output  the response body, unless --out is given; a binary body is not
                   written to a terminal (use --out or a pipe)

Exit status: 0 ok response, 1 error response, 2 usage error, worker not started,
worker exit code 2 (its reason is shown), or a broken response frame.

Example:
  qarn call encode --set input_json='{"a":1}' --set encryption.enabled:=false --out bundle.bin
)";

int Usage(std::string_view problem) { return UsageError("call", problem); }

// BodyFromArgs returns the request body chosen on the command line.
Result<Bytes> BodyFromArgs(const Args& args) {
  // Has gives a bool, so this counts kinds, not uses: two --set options add 1, while --set with
  // --body adds up to 2 and is refused.
  int kinds = args.Has("body") + args.Has("body-json") + args.Has("set");
  if (kinds > 1) return Fail("choose one of --body, --body-json and --set");
  if (auto file = args.Last("body")) {
    if (*file == "-") return ReadAll(platform::StdinReader());
    return platform::ReadFile(*file);
  }
  if (auto text = args.Last("body-json")) {
    if (auto st = json::validateStrictJSONBytes(*text); !st) {
      return Fail("--body-json is not one JSON value: " + st.error().message);
    }
    // The text was only checked, not rewritten, so the worker gets it with its own spacing and key
    // order.
    return ToBytes(*text);
  }
  if (args.Has("set")) {
    BodyBuilder b;
    for (const std::string& assignment : args.All("set")) {
      // Assignments are applied in command-line order, so a later one can replace an earlier one.
      // The first failure ends the build, and its message already starts with "--set" and the
      // assignment.
      if (auto st = b.Set(assignment); !st) return Fail(st.error());
    }
    return ToBytes(b.Json());
  }
  return Bytes{};
}

// WriteWholeFile replaces the file at `path` with `data`: a reader sees the
// old file or the whole new one.
Status WriteWholeFile(const std::string& path, ByteView data) {
  // PrepareFile does all the writing under a temporary name. If it fails, or Commit is never
  // reached, `path` keeps its old content.
  auto file = PrepareFile(path, data, 0644);
  if (!file) return Fail(file.error());
  return file->Commit();
}

// LooksLikeText is true for bodies fit to show on a terminal.
bool LooksLikeText(ByteView b) {
  // Control bytes other than newline, carriage return and tab mark the body as binary, escape
  // (0x1b) among them. Bytes from 0x80 up pass, so UTF-8 counts as text without its encoding being
  // checked. An empty body is text.
  for (uint8_t c : b) {
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

// Checks the command line, sends the request, then reports the reply. All usage checks, reading
// the body included, come before CallWorker, so a bad option or an unreadable body file ends the
// run with no request made. Exit status 1 is kept for a reply that arrived but was not ok; the
// other failures return 2.
int RunCall(std::span<const std::string> argv) {
  auto args = Args::Parse(argv, {"body", "body-json", "set", "id", "content-type", "worker", "out", "hold"}, {"help"});
  if (!args) return Usage(args.error().message);
  // Tested before the METHOD count so that "qarn call --help" works alone. Parsing has already
  // succeeded by now, so --help beside an unknown option is still a usage error.
  if (args->Has("help")) {
    Print(kHelp);
    return kExitOK;
  }
  if (args->positional().size() != 1) return Usage("expected exactly one METHOD");
  const std::string& method = args->positional()[0];

  std::chrono::milliseconds hold{0};
  if (auto h = args->Last("hold")) {
    double secs = 0;
    auto [end, ec] = std::from_chars(h->data(), h->data() + h->size(), secs);
    // The end test refuses trailing text such as "5s". Writing !(secs >= 0) instead of secs < 0
    // also refuses NaN, for which every ordered comparison is false; infinity fails the upper
    // bound. The bound also keeps the conversion below well within int64_t.
    if (ec != std::errc() || end != h->data() + h->size() || !(secs >= 0) || secs > 86400) {
      return Usage("--hold needs a number of seconds from 0 to 86400");
    }
    // Truncates to whole milliseconds: 1.5 becomes 1500, and 0.0004 becomes 0, the same as no
    // hold.
    hold = std::chrono::milliseconds(int64_t(secs * 1000));
  }

  auto body = BodyFromArgs(*args);
  // A --body file that cannot be read is reported as a usage error too, with the same exit status
  // 2.
  if (!body) return Usage(body.error().message);

  worker::meta request = RequestMeta(method, args->Last("id").value_or("cli"),
                                     args->Last("content-type").value_or(std::string(worker::kContentTypeJSON)));
  std::string workerPath = args->Last("worker").value_or(DefaultWorkerPath());
  auto reply = CallWorker(workerPath, request, *body, hold);
  // No reply at all, as opposed to an error response, which is a reply and goes on to the output
  // steps below.
  if (!reply) {
    PrintError(reply.error().message);
    return kExitFailure;
  }

  if (!reply->stderrText.empty()) PrintError("worker: " + reply->stderrText);
  StderrLine(reply->metaJson);
  // Both conditions are needed: an ok status that comes with an Error still counts as an error
  // response. A status other than ok without an Error prints no message of its own, but the exit
  // status is 1 all the same.
  const bool ok = reply->meta.Status == worker::kStatusOk && !reply->meta.Error;
  if (reply->meta.Error) PrintError(reply->meta.Error->Code + ": " + reply->meta.Error->Message);

  // "--out -" does not come this way: Args::Parse stores no entry for it, so it takes the standard
  // output branch like a call without --out.
  if (auto out = args->Last("out")) {
    // Only an ok response's body replaces FILE, and it does so whole: it is
    // written beside FILE and renamed over it. After an error response FILE
    // is as it was.
    if (ok) {
      if (auto st = WriteWholeFile(*out, reply->body); !st) {
        PrintError(st.error().message);
        return kExitFailure;
      }
    }
  } else if (!reply->body.empty()) {
    // Unlike the file branch, this one does not look at `ok`, so the body of an error response is
    // shown as well. Withholding a binary body from a terminal prints a notice but leaves the exit
    // status as the response decides it.
    if (platform::StdoutIsTerminal() && !LooksLikeText(reply->body)) {
      PrintError(std::to_string(reply->body.size()) + "-byte binary body not shown on a terminal; use --out FILE");
    } else if (auto st = WriteStdout(reply->body); !st) {
      PrintError(st.error().message);
      return kExitFailure;
    }
  }
  return ok ? kExitOK : kExitErrorResponse;
}

}  // namespace

// A const at namespace scope is local to its source file by default. The extern declaration in
// command.h gives this one external linkage, so the command table can refer to it.
const Command kCallCommand{"call", "send one request to the worker and show the response", kHelp, RunCall};

}  // namespace qarn::cli
