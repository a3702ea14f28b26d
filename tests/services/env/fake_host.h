// A fake host for the environment tests: variables from a map, host files
// under a temporary root, interfaces and host name given by the test.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/env/host_sources.h"
#include "services/env/ip_address.h"
#include "platform/file.h"
#include "support/testutil.h"

namespace qarn::env::testing {

class FakeHost {
 public:
  FakeHost() : dir_(std::make_shared<qarn::testing::TempDir>()) {}

  // Set sets a variable; an empty value behaves as unset.
  FakeHost& Set(const std::string& name, const std::string& value) {
    vars_[name] = value;
    return *this;
  }
  // WriteFile puts a host file (an absolute host path) under the root.
  FakeHost& WriteFile(const std::string& host_path, const std::string& content) {
    std::string p = dir_->path() + host_path;
    EXPECT_TRUE(platform::MkdirAll(platform::Dir(p), 0755));
    EXPECT_TRUE(platform::WriteFile(p, AsBytes(content), 0644));
    return *this;
  }
  std::string Path(const std::string& host_path) const { return dir_->path() + host_path; }
  // AddInterface adds an interface with addresses given as "ip/prefix".
  FakeHost& AddInterface(const std::string& name, std::vector<std::string> addrs, bool up = true,
                         bool loopback = false) {
    platform::NetInterface iface;
    iface.name = name;
    iface.up = up;
    iface.loopback = loopback;
    for (const auto& a : addrs) {
      auto net = ParseCIDR(a);
      EXPECT_TRUE(net) << a;
      platform::InterfaceAddress ia;
      ia.ip = *ParseIP(a.substr(0, a.find('/')));
      platform::IPBytes mask;
      mask.size = ia.ip.size;
      for (int i = 0; i < net->bits; ++i) mask.b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
      ia.netmask = mask;
      iface.addrs.push_back(ia);
    }
    ifaces_.push_back(iface);
    return *this;
  }
  FakeHost& SetHostName(const std::string& name) {
    hostname_ = name;
    return *this;
  }

  HostSources Sources() const {
    HostSources s;
    s.root = dir_->path();
    auto vars = vars_;
    s.lookup_env = [vars](const std::string& name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    auto ifaces = ifaces_;
    s.list_interfaces = [ifaces]() -> Result<std::vector<platform::NetInterface>> { return ifaces; };
    auto hostname = hostname_;
    s.host_name = [hostname]() -> Result<std::string> { return hostname; };
    return s;
  }

 private:
  std::shared_ptr<qarn::testing::TempDir> dir_;
  std::map<std::string, std::string> vars_;
  std::vector<platform::NetInterface> ifaces_;
  std::string hostname_ = "worker-box";
};

}  // namespace qarn::env::testing
