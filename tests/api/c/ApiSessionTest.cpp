/*
 * Checks connecting, disconnecting and module lifetime of ApiSession, and the C calls above it,
 * against fake links and modules. A shared LinkScript sets what the fakes answer and collects a
 * journal of what happens to them, so an order of teardown is checked by comparing text entries.
 * SessionTest drives ApiSession directly; ConnectCalls installs the same fake as the default
 * connection and works through a handle, its return codes and its last error. Many tests clear the
 * journal after their setup, so that it holds just the steps of the call under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectCalls.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/FakeServerLink.hpp"
#include "api/common/VQException.hpp"
#include "vqAPI.h"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using testing::FakeModule;
using testing::FakeServerLink;
using ::testing::HasSubstr;
using testing::LinkScript;

// Compared as a whole. The number in it is the lowest revision accepted, the boundary that
// ServerRevisionBoundary tests from both sides.
constexpr const char* kRevisionText =
    "The Data Server version is below 0.0.15729. Please update the Vantrel Vozarovidiv Data Server.";

class SessionTest : public ::testing::Test {
 protected:
  // Held by the fixture as well as by the fakes, so the journal can still be read after a session
  // and its links are gone.
  std::shared_ptr<LinkScript> script_ = std::make_shared<LinkScript>();

  // Handle 7 gives module "m7" with its own link "sm7", the names seen in the journal. With
  // failStop the module reports that it did not stop, which is how the tests play a stuck thread.
  std::shared_ptr<FakeModule> addModule(ApiSession& session, std::uint64_t handle, bool failStop = false) {
    const std::string name = "m" + std::to_string(handle);
    auto module = std::make_shared<FakeModule>(script_, name, session.exceptionCarrier(), failStop);
    session.modules().registerModule(handle, module, std::make_unique<FakeServerLink>(script_, "s" + name, 1));
    return module;
  }
  std::vector<std::string>& journal() { return script_->journal; }
};

TEST_F(SessionTest, ConnectBuildsConnectsAndChecksTheRevision) {
  ApiSession session(testing::fakeLinkFactory(script_));
  EXPECT_FALSE(session.hasConnection());
  session.connectWithLevel("a", 8005, 6);
  EXPECT_TRUE(session.isConnected());
  EXPECT_EQ(session.connectionApiLevel(), 6);
  EXPECT_EQ(session.modules().host(), "a");
  EXPECT_EQ(session.modules().port(), 8005);
  EXPECT_EQ(session.modules().apiLevel(), 6);
  EXPECT_EQ(session.modules().connectText(), "");
  EXPECT_EQ(session.modules().moduleCount(), 0u);
  // The exact list also shows that one link is made and that the revision is read after the
  // connect, not before.
  EXPECT_THAT(journal(), ElementsAre("make a", "connect a", "getInt /vq/about/revision a"));
}

TEST_F(SessionTest, ServerRevisionBoundary) {
  struct Case {
    std::int64_t revision;
    bool passes;
  };
  // 15728 and 15729 sit on either side of the limit. 2^32 + 5 would be 5 if cut to 32 bits and so
  // be refused; it passes because the full 64-bit value is compared.
  const Case cases[] = {{15728, false},    {15729, true}, {99999, true}, {100000, true},
                        {230241338, true}, {0, false},    {-1, false},   {(std::int64_t{1} << 32) + 5, true}};
  for (const Case& c : cases) {
    script_->revision = c.revision;
    // A new session per case, so no case runs as a reconnect of the one before.
    ApiSession session(testing::fakeLinkFactory(script_));
    if (c.passes) {
      EXPECT_NO_THROW(session.connectWithLevel("a", 8005, 1)) << c.revision;
    } else {
      try {
        session.connectWithLevel("a", 8005, 1);
        ADD_FAILURE() << "revision " << c.revision << " was accepted";
      } catch (const VQException& e) {
        EXPECT_STREQ(e.what(), kRevisionText);
        EXPECT_EQ(e.getCode(), 0x8000);
      }
    }
  }
}

TEST_F(SessionTest, RevisionIsNotReadWhenTheConnectionCannotReportIt) {
  // Revision 1 would be refused if it were read, so a connect that succeeds shows the check was
  // skipped; the read counter confirms it.
  script_->revision = 1;
  script_->revisionAvailable = false;
  ApiSession session(testing::fakeLinkFactory(script_));
  EXPECT_NO_THROW(session.connectWithLevel("a", 8005, 1));
  EXPECT_EQ(script_->revisionReads, 0);
}

TEST_F(SessionTest, ReconnectTearsThePreviousBundleDownInOrder) {
  ApiSession session(testing::fakeLinkFactory(script_));
  session.connectWithLevel("a", 8005, 1);
  addModule(session, 7);
  journal().clear();

  session.connectWithLevel("b", 8005, 1);
  // The new link is made before the old bundle is touched, so a failure to make it costs nothing.
  // It is connected only after the old one is gone. A reconnect lets the old link go with
  // "release", where disconnect and destruction journal "disconnect".
  EXPECT_THAT(journal(), ElementsAre("make b",
                                     // previous bundle: modules asked, stopped, their sessions, then the connection
                                     "requestStop m7", "stop m7", "destroy sm7", "release a", "destroy a",
                                     // then the new connection
                                     "connect b", "getInt /vq/about/revision b"));
  EXPECT_FALSE(session.modules().contains(7));
}

// Every module is asked to stop before any is stopped (waited for), on
// every path that stops them: one that does not stop must not keep the
// others from being asked.
TEST_F(SessionTest, EveryStoppingCallAsksEveryModuleBeforeItStopsAny) {
  const auto expectAsksFirst = [this](const char* call) {
    SCOPED_TRACE(call);
    const std::vector<std::string>& entries = journal();
    // rfind with position 0 is a starts-with test. "requestStop m1" does not match the prefix
    // "stop ", so the two kinds of entry stay apart.
    const auto firstStop = std::find_if(entries.begin(), entries.end(),
                                        [](const std::string& entry) { return entry.rfind("stop ", 0) == 0; });
    std::vector<std::string> asks;
    std::copy_if(entries.begin(), firstStop, std::back_inserter(asks),
                 [](const std::string& entry) { return entry.rfind("requestStop ", 0) == 0; });
    // Only the entries before the first stop are compared, and in any order, since the order among
    // modules is not part of the rule.
    EXPECT_THAT(asks, ::testing::UnorderedElementsAre("requestStop m1", "requestStop m2", "requestStop m3"));
    // Counts over the whole journal: with three found before the first stop, a total of three
    // rules out both a repeated and a late request.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& entry) { return entry.rfind("requestStop ", 0) == 0; }),
              3)
        << "a module was asked twice";
  };
  const auto threeModules = [this](ApiSession& session) {
    // The first module fails to stop, so each path is tested with a failure that must not cut the
    // round short.
    addModule(session, 1, true);
    addModule(session, 2);
    addModule(session, 3);
    // Drops the entries of the previous path; otherwise its requests would be counted again.
    journal().clear();
  };
  {
    ApiSession session(testing::fakeLinkFactory(script_));
    session.connectWithLevel("a", 8005, 1);
    threeModules(session);
    // A reconnect completes in spite of the module that did not stop, while disconnect and clear
    // below raise that failure after their work.
    EXPECT_NO_THROW(session.connectWithLevel("b", 8005, 1));
    expectAsksFirst("reconnect");
    threeModules(session);
    EXPECT_ANY_THROW(session.disconnect());
    expectAsksFirst("disconnect");
    session.connectWithLevel("c", 8005, 1);
    threeModules(session);
    EXPECT_ANY_THROW(session.modules().clear());
    expectAsksFirst("clear");
    // Left registered on purpose: the end of this block destroys the session, and the check after
    // it reads what the destructor did.
    threeModules(session);
  }
  expectAsksFirst("destruction");
}

TEST_F(SessionTest, FailedBundleConstructionKeepsTheCurrentConnection) {
  int made = 0;
  ApiSession session([&](const ApiLinkParameters& parameters) -> std::unique_ptr<ApiServerLink> {
    // The first link is made normally and the second attempt throws, which places the failure
    // before any teardown of the connection to "a".
    if (++made > 1) throw std::runtime_error("no more connections");
    return std::make_unique<FakeServerLink>(script_, parameters.host, parameters.apiLevel);
  });
  session.connectWithLevel("a", 8005, 1);
  // The factory's exception reaches the caller with its own type, and the old connection goes on
  // working.
  EXPECT_THROW(session.connectWithLevel("b", 8005, 1), std::runtime_error);
  EXPECT_TRUE(session.isConnected());
  EXPECT_EQ(session.modules().host(), "a");
}

TEST_F(SessionTest, DisconnectStopsModulesLogsAndKeepsTheBundle) {
  ApiSession session(testing::fakeLinkFactory(script_));
  // Without an earlier connect there is nothing to disconnect and the call throws; after a
  // completed disconnect, as tested at the end, it does not.
  EXPECT_THROW(session.disconnect(), ApiConnectionException);
  session.connectWithLevel("a", 8005, 1);
  addModule(session, 1);
  // Two failures are queued, so that the test can tell which of them the disconnect takes out of
  // the carrier.
  session.exceptionCarrier().handle(std::make_exception_ptr(VQException("module failed")));
  session.exceptionCarrier().handle(std::make_exception_ptr(std::runtime_error("second failure")));
  journal().clear();

  session.disconnect();
  EXPECT_THAT(journal(), ElementsAre("requestStop m1", "stop m1", "destroy sm1", "disconnect a"));
  // The bundle outlives the disconnect with its link down, which is why hasConnection and
  // isConnected differ here.
  EXPECT_TRUE(session.hasConnection());
  EXPECT_FALSE(session.isConnected());
  EXPECT_EQ(session.modules().moduleCount(), 0u);
  // Only the oldest failure is reported; the carrier is closed afterwards.
  std::exception_ptr left = session.exceptionCarrier().pop();
  // "module failed" is gone from the queue and the later runtime_error is still there.
  ASSERT_TRUE(left);
  EXPECT_THROW(std::rethrow_exception(left), std::runtime_error);
  // A failure handed over after the disconnect is dropped, so the following pop finds nothing.
  session.exceptionCarrier().handle(std::make_exception_ptr(VQException("late")));
  EXPECT_FALSE(session.exceptionCarrier().pop());

  journal().clear();
  EXPECT_NO_THROW(session.disconnect());  // a second disconnect is harmless
  EXPECT_TRUE(journal().empty());
}

// A module that did not stop within its bound is given up; the disconnect
// still completes (the link is disconnected) and then reports the failure.
TEST_F(SessionTest, DisconnectReportsAModuleThatDidNotStopAfterDisconnecting) {
  ApiSession session(testing::fakeLinkFactory(script_));
  session.connectWithLevel("a", 8005, 1);
  addModule(session, 8, true);
  journal().clear();
  try {
    session.disconnect();
    ADD_FAILURE() << "the failed stop was not reported";
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), "Joining loop thread timed out for runner m8.");
  }
  // There is no "destroy sm8": the link of a module that did not stop is not destroyed, as its
  // thread might still use it. The main link is disconnected all the same.
  EXPECT_THAT(journal(), ElementsAre("requestStop m8", "stop m8", "disconnect a"));
  EXPECT_EQ(session.modules().moduleCount(), 0u);
  EXPECT_FALSE(session.isConnected());
  // The stuck module was already removed from the registry, so its failure is reported once and
  // not again.
  EXPECT_NO_THROW(session.disconnect());
}

TEST_F(SessionTest, ConnectDropsFailuresQueuedBefore) {
  ApiSession session(testing::fakeLinkFactory(script_));
  // Queued before any connect, so it belongs to no connection; the connect must empty the queue or
  // it would be blamed on the new one.
  session.exceptionCarrier().handle(std::make_exception_ptr(VQException("stale")));
  session.connectWithLevel("a", 8005, 1);
  EXPECT_FALSE(session.exceptionCarrier().pop());
  session.exceptionCarrier().handle(std::make_exception_ptr(VQException("fresh")));
  EXPECT_TRUE(session.exceptionCarrier().pop()) << "the carrier accepts failures again after a connect";
}

TEST_F(SessionTest, DestructionStopsModulesBeforeSessionsAndConnection) {
  {
    ApiSession session(testing::fakeLinkFactory(script_));
    session.connectWithLevel("a", 8005, 1);
    addModule(session, 3);
    journal().clear();
  }
  // Modules end first because they use their own links; those go next and the main link last. The
  // list is read outside the block, after the destructor has run.
  EXPECT_THAT(journal(), ElementsAre("requestStop m3", "stop m3", "destroy sm3", "disconnect a", "destroy a"));
}

// A module that did not stop does not keep the link from its orderly
// disconnect when the session goes.
TEST_F(SessionTest, DestructionDisconnectsTheLinkEvenWhenAModuleDidNotStop) {
  {
    ApiSession session(testing::fakeLinkFactory(script_));
    session.connectWithLevel("a", 8005, 1);
    addModule(session, 4, true);
    journal().clear();
  }
  // Compared with the test above, just the "destroy" of the module's own link is missing.
  EXPECT_THAT(journal(), ElementsAre("requestStop m4", "stop m4", "disconnect a", "destroy a"));
}

TEST_F(SessionTest, ModuleThatDoesNotStopKeepsItsSessionAndOthersAreCleared) {
  ApiSession session(testing::fakeLinkFactory(script_));
  session.connectWithLevel("a", 8005, 1);
  auto stuck = std::make_shared<FakeModule>(script_, "stuck", session.exceptionCarrier(), true);
  auto stuckSession = std::make_unique<FakeServerLink>(script_, "sstuck", 1);
  // A plain pointer kept because ownership moves to the registry in the next line. The call
  // through it at the end relies on the link being kept alive with its module.
  FakeServerLink* leftOpen = stuckSession.get();
  session.modules().registerModule(9, stuck, std::move(stuckSession));
  addModule(session, 2);
  journal().clear();
  // The count belongs to the process and other tests raise it too, so the test compares the
  // difference and not an absolute number.
  const std::size_t abandoned = ModuleManager::abandonedModuleCount();

  // Everything is cleared, then the failure of the stuck module is raised.
  EXPECT_THROW(session.modules().clear(), VQException);
  EXPECT_EQ(session.modules().moduleCount(), 0u);
  // The healthy module's link is destroyed although the stuck one raised a failure: clear finishes
  // its round before it throws.
  EXPECT_THAT(journal(), ::testing::Contains("destroy sm2"));
  EXPECT_THAT(journal(), ::testing::Not(::testing::Contains("destroy sstuck")));
  // Kept, with its module, for the rest of the process.
  EXPECT_EQ(ModuleManager::abandonedModuleCount(), abandoned + 1);
  EXPECT_EQ(leftOpen->connectionApiLevel(), 1);
}

TEST_F(SessionTest, RegistryRefusesATakenHandle) {
  ApiSession session(testing::fakeLinkFactory(script_));
  session.connectWithLevel("a", 8005, 1);
  addModule(session, 4);
  auto other = std::make_shared<FakeModule>(script_, "other", session.exceptionCarrier());
  // Handle 4 is taken, so the valid module is refused. In the next line handle 5 is free, which
  // leaves the null module as the reason.
  EXPECT_THROW(session.modules().registerModule(4, other, nullptr), VQException);
  EXPECT_THROW(session.modules().registerModule(5, nullptr, nullptr), VQException);
}

// The calls of a handle, with the fake installed as the default connection.
class ConnectCalls : public SessionTest {
 protected:
  void SetUp() override {
    // Installed before the handle exists, so each connect made through it gets a fake link that
    // writes to this fixture's script.
    setDefaultServerLinkFactory(testing::fakeLinkFactory(script_));
    ASSERT_EQ(vqAPIInit(&handle_), 0u);
  }
  void TearDown() override {
    // The handle goes first, while the fake is still installed. Resetting the factory afterwards
    // keeps it from leaking into tests that expect none.
    EXPECT_EQ(vqAPIDestroy(handle_), 0u);
    setDefaultServerLinkFactory(nullptr);
  }
  std::string lastError() {
    char buffer[512];
    EXPECT_EQ(vqAPIGetLastError(handle_, buffer, sizeof buffer), 0u);
    return buffer;
  }

  VQConnectionProxy* handle_ = nullptr;
};

TEST_F(ConnectCalls, OldServerIsRefusedWithTheRevisionText) {
  script_->revision = 15728;
  EXPECT_EQ(apiConnect(handle_, "a", 8005), 0x8000u);
  EXPECT_EQ(lastError(), kRevisionText);
  EXPECT_EQ(handle_->session, nullptr) << "a failed connect leaves the handle without session";
  // With no session on the handle a disconnect is answered with 0x800C. A handle that was
  // connected and then disconnected keeps its session and gets 0 instead, see
  // DisconnectTwiceAfterAConnect.
  EXPECT_EQ(apiDisconnect(handle_), 0x800Cu);

  script_->revision = 15729;
  // The same handle can be used again after a refusal, and the success clears the earlier error
  // text.
  EXPECT_EQ(apiConnect(handle_, "a", 8005), 0u);
  EXPECT_EQ(lastError(), "");
  std::int32_t level = 0;
  EXPECT_EQ(apiGetConnectionApiLevel(handle_, &level), 0u);
  // apiConnect takes no level from the caller; the connection it makes reports level 1.
  EXPECT_EQ(level, 1);
}

TEST_F(ConnectCalls, FailedReconnectReportsThatTheHandleIsDisconnected) {
  ASSERT_EQ(apiConnect(handle_, "a", 8005), 0u);
  addModule(*handle_->session, 11);
  // The link to "b" can be made but not connected. By then the connection to "a" has been
  // released, so unlike a failure to make the link, this one costs the old connection.
  script_->failConnectHost = "b";
  journal().clear();

  EXPECT_EQ(apiConnect(handle_, "b", 8005), 0x8000u);
  const std::string text = lastError();
  EXPECT_THAT(text, HasSubstr("Could not connect to a Vantrel Vozarovidiv data server on host 'b'."));
  // The caller must learn that the earlier connection is lost as well, since the return code alone
  // does not say so.
  EXPECT_THAT(text, HasSubstr("the handle is now disconnected"));
  EXPECT_THAT(journal(), ::testing::Contains("release a"));
  EXPECT_EQ(handle_->session, nullptr);
  EXPECT_EQ(apiDisconnect(handle_), 0x800Cu);

  // A failure on a handle that had no working connection carries no note.
  EXPECT_EQ(apiConnect(handle_, "b", 8005), 0x8000u);
  EXPECT_THAT(lastError(), ::testing::Not(HasSubstr("disconnected")));
}

TEST_F(ConnectCalls, ImplementationNameMustMatchExactly) {
  // A marker text: if a refused name wrote an error of its own, the comparison after the loop
  // would fail.
  handle_->setLastError("earlier");
  // One name cut short, one with a trailing space, one in other case and one empty, so neither a
  // prefix match nor a comparison that ignores case would pass.
  for (const char* name : {"vqAPI_Cor", "vqAPI_Core ", "VQAPI_CORE", ""}) {
    EXPECT_EQ(apiConnectEx(handle_, "a", 8005, 6, name), 0x800Cu) << name;
  }
  EXPECT_EQ(lastError(), "earlier");
  EXPECT_EQ(handle_->session, nullptr);
  // The name is checked before any link is made.
  EXPECT_TRUE(journal().empty());

  EXPECT_EQ(apiConnectEx(handle_, "a", 8005, 6, "vqAPI_Core"), 0u);
  // A null name is accepted and stands for no particular choice. As the handle is already
  // connected at level 6, reading 5 below also shows that the reconnect replaced it.
  EXPECT_EQ(apiConnectEx(handle_, "a", 8005, 5, nullptr), 0u);
  std::int32_t level = 0;
  EXPECT_EQ(apiGetConnectionApiLevel(handle_, &level), 0u);
  EXPECT_EQ(level, 5);
}

TEST_F(ConnectCalls, NullArgumentsLeaveTheLastErrorAlone) {
  // Produces a real error text first, so that the calls with null arguments have something they
  // could wrongly overwrite.
  EXPECT_EQ(apiDisconnect(handle_), 0x800Cu);
  const std::string before = lastError();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(apiConnect(handle_, nullptr, 8005), 0x801Fu);
  EXPECT_EQ(apiConnectEx(handle_, nullptr, 8005, 1, nullptr), 0x801Fu);
  EXPECT_EQ(apiGetConnectionApiLevel(handle_, nullptr), 0x801Fu);
  EXPECT_EQ(lastError(), before);
  // A missing handle is answered with 0x800C, while a missing argument on a valid handle gives
  // 0x801F.
  EXPECT_EQ(apiConnect(nullptr, "a", 8005), 0x800Cu);
}

TEST_F(ConnectCalls, DisconnectTwiceAfterAConnect) {
  // 99 is no level used here, so a write by the failing call would show.
  std::int32_t level = 99;
  EXPECT_EQ(apiGetConnectionApiLevel(handle_, &level), 0x800Cu);
  EXPECT_EQ(level, 99) << "outputs are written only on success";
  ASSERT_EQ(apiConnect(handle_, "a", 8005), 0u);
  EXPECT_EQ(apiDisconnect(handle_), 0u);
  EXPECT_EQ(apiDisconnect(handle_), 0u);
  EXPECT_EQ(apiConnect(handle_, "a", 8005), 0u) << "a disconnected handle connects again";
}

TEST(ConnectWithoutServerLink, FailsWithAClearMessage) {
  // Uses no fixture, because ConnectCalls would install the fake. Setting null here makes the test
  // independent of those run before it.
  setDefaultServerLinkFactory(nullptr);
  VQConnectionProxy* handle = nullptr;
  ASSERT_EQ(vqAPIInit(&handle), 0u);
  EXPECT_EQ(apiConnect(handle, "localhost", 8005), 0x8000u);
  char buffer[256];
  ASSERT_EQ(vqAPIGetLastError(handle, buffer, sizeof buffer), 0u);
  EXPECT_THAT(std::string(buffer), HasSubstr("no data-server connection"));
  EXPECT_EQ(vqAPIDestroy(handle), 0u);
}

TEST_F(SessionTest, ModuleCreationOpensItsOwnSessionAndLeavesNothingWhenItFails) {
  ApiSession session(testing::fakeLinkFactory(script_));
  EXPECT_THROW(session.createModule("saveEngine"), ApiConnectionException);  // no connection yet
  session.connectWithLevel("a", 8005, 0);
  journal().clear();
  // The module session is made at API level 1 for a connect at level 0 and
  // connected; a link without a client session cannot carry a module, so it
  // is closed again and nothing is registered.
  EXPECT_THROW(session.createModule("saveEngine"), ApiConnectionException);
  EXPECT_THAT(journal(), ElementsAre("make a", "connect a", "release a", "destroy a"));
  EXPECT_EQ(session.modules().moduleCount(), 0u);

  // An unknown module name is refused before a module link is opened, which the empty journal
  // shows. The connection is up at this point, so the name is the sole reason for the failure.
  journal().clear();
  try {
    session.createModule("Sweep");
    ADD_FAILURE() << "unknown name accepted";
  } catch (const ApiNotFoundException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Path 'Sweep'."));
  }
  EXPECT_TRUE(journal().empty());
}

TEST_F(SessionTest, ModuleRemovalStopsThenForgetsThenClosesTheSession) {
  ApiSession session(testing::fakeLinkFactory(script_));
  session.connectWithLevel("a", 8005, 1);
  addModule(session, 5);
  auto stuck = std::make_shared<FakeModule>(script_, "m6", session.exceptionCarrier(), true);
  auto stuckSession = std::make_unique<FakeServerLink>(script_, "sm6", 1);
  // Taken before the move below; it is used after the removal to show that the link was left
  // alive.
  FakeServerLink* leftOpen = stuckSession.get();
  session.modules().registerModule(6, stuck, std::move(stuckSession));
  journal().clear();
  session.modules().remove(5);
  EXPECT_THAT(journal(), ElementsAre("requestStop m5", "stop m5", "destroy sm5"));
  // The handle was forgotten by the first removal, so a second one is an error and not a silent
  // success.
  EXPECT_THROW(session.modules().remove(5), VQException);

  // A module whose thread does not end is forgotten, but its session stays
  // open rather than being freed under the thread.
  journal().clear();
  const std::size_t abandoned = ModuleManager::abandonedModuleCount();
  // The removal raises the failed stop, yet by then the handle is out of the registry, so a failed
  // remove is not to be repeated.
  EXPECT_ANY_THROW(session.modules().remove(6));
  EXPECT_FALSE(session.modules().contains(6));
  EXPECT_THAT(journal(), ::testing::Not(::testing::Contains("destroy sm6")));
  EXPECT_EQ(ModuleManager::abandonedModuleCount(), abandoned + 1);
  EXPECT_EQ(leftOpen->connectionApiLevel(), 1);
  // A registered runnable that is no module is not found as a module.
  addModule(session, 7);
  // The two lookups answer differently: find returns null, whereas getModuleByHandle throws with
  // the fixed text, although handle 7 is registered.
  EXPECT_EQ(session.modules().find(7), nullptr);
  try {
    session.getModuleByHandle(7);
    ADD_FAILURE() << "a runnable was taken for a module";
  } catch (const VQException& e) {
    EXPECT_STREQ(e.what(), kNoModuleForHandleText);
  }
}

}  // namespace
}  // namespace vantrel
