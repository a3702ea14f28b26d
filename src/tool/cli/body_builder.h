// BodyBuilder turns "--set" assignments into a JSON object, so requests can be
// written on the command line without quoting JSON by hand:
//
//   key=text          a string:       {"key":"text"}
//   key:=json         a JSON value:   key_id:=7, enabled:=true, extra:={"a":"b"}
//   a.b.c=text        nested objects: {"a":{"b":{"c":"text"}}}
//
// Keys keep the order in which they are first set; setting a key again
// replaces its value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace qarn::cli {

class BodyBuilder {
 public:
  BodyBuilder();
  ~BodyBuilder();

  // Set applies one assignment. Errors: "--set X: expected key=value or
  // key:=json", "--set X: empty key", "--set X: value is not JSON: ...",
  // "--set X: a is not an object".
  Status Set(std::string_view assignment);

  // Json returns the compact object ("{}" when nothing was set).
  std::string Json() const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
};

}  // namespace qarn::cli
