// A scripted stand-in for the connection to a data server, and a module that
// only records how it is stopped. Every fake writes what happens to it into
// one shared journal so that tests can check the order of teardown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/c/ServerLink.hpp"
#include "api/common/VQException.hpp"
#include "threading/Runnable.hpp"

namespace vantrel::testing {

struct LinkScript {
  std::vector<std::string> journal;
  std::int64_t revision = 15729;
  bool revisionAvailable = true;
  std::string failConnectHost;  // connect to this host raises
  int revisionReads = 0;
};

class FakeServerLink : public ApiServerLink {
 public:
  FakeServerLink(std::shared_ptr<LinkScript> script, std::string name, std::int32_t apiLevel)
      : script_(std::move(script)), name_(std::move(name)), apiLevel_(apiLevel) {
    note("make");
  }
  // A link destroyed while connected is only released, without the orderly
  // disconnect: the journal tells the two apart.
  ~FakeServerLink() override {
    if (connected_) note("release");
    note("destroy");
  }

  void connect() override {
    if (connected_) return;
    if (name_ == script_->failConnectHost) {
      throw VQAPIException("Could not connect to a Vantrel Vozarovidiv data server on host '" + name_ + "'.");
    }
    connected_ = true;
    note("connect");
  }
  void disconnect() override {
    if (!connected_) return;
    connected_ = false;
    note("disconnect");
  }
  bool isServerRevisionAvailable() override { return script_->revisionAvailable; }
  std::int32_t connectionApiLevel() override { return apiLevel_; }
  std::int64_t getInt(const NodePath& path) override {
    note("getInt " + path.str());
    ++script_->revisionReads;
    return script_->revision;
  }

 private:
  void note(const std::string& what) { script_->journal.push_back(what + " " + name_); }

  std::shared_ptr<LinkScript> script_;
  std::string name_;
  std::int32_t apiLevel_;
  bool connected_ = false;
};

inline ApiServerLinkFactory fakeLinkFactory(std::shared_ptr<LinkScript> script) {
  return [script](const ApiLinkParameters& parameters) -> std::unique_ptr<ApiServerLink> {
    return std::make_unique<FakeServerLink>(script, parameters.host, parameters.apiLevel);
  };
}

class FakeModule : public threading::Runnable {
 public:
  FakeModule(std::shared_ptr<LinkScript> script, std::string name, threading::ExceptionHandler& handler,
             bool failStop = false)
      : Runnable(name, handler, 10000), script_(std::move(script)), failStop_(failStop) {}

  void requestStop() override { script_->journal.push_back("requestStop " + name()); }
  void stop() override {
    script_->journal.push_back("stop " + name());
    if (failStop_) throw VQException("Joining loop thread timed out for runner " + name() + ".");
  }
  // A module that fails its stop stands for one whose thread runs on.
  bool hasLiveThreads() override { return failStop_; }

 private:
  std::shared_ptr<LinkScript> script_;
  bool failStop_;
};

}  // namespace vantrel::testing
