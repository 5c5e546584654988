#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vqInterface/vqCore/session/ApiCommandInfo.hpp"
#include "vqInterface/vqCore/session/ApiCommandLog.hpp"

namespace vantrel {
namespace {

// The lines after the header line (which carries the current time).
std::string body(const std::string& text) {
  const auto newline = text.find('\n');
  EXPECT_EQ(text.rfind("# Log sequence recorded on ", 0), 0u) << text;
  return newline == std::string::npos ? std::string() : text.substr(newline + 1);
}

TEST(CommandLogWriter, TransactionWritesTheTwoLineExample) {
  std::ostringstream out;
  ApiCommandLogWriter writer(out, 0x40000000);
  BeginTransactionInfo(command_id::kBeginTransaction).writeTo(writer);
  NodeValListItem<double>(command_id::kTransactionalSet, "/dev1234/a", 1.0).writeTo(writer);
  NodeValListItem<double>(command_id::kTransactionalSet, "/dev1234/b", 2.0).writeTo(writer);
  BasicApiCommandInfo(command_id::kEndTransaction).writeTo(writer);
  EXPECT_EQ(body(out.str()), "# unknown[/dev1234/a 1] \n         [/dev1234/b 2]# unknown\n");
}

TEST(CommandLogWriter, MaskSelectsClassesAndHeaderComesOnce) {
  std::ostringstream silent;
  ApiCommandLogWriter none(silent, 0);
  GenericApiCommandInfo<double>(command_id::kSetDouble, "/dev1/x", 1.0).writeTo(none);
  EXPECT_EQ(silent.str(), "");

  std::ostringstream out;
  ApiCommandLogWriter writer(out, command_id::kSetDouble | command_id::kGetString);
  GenericApiCommandInfo<double>(command_id::kSetDouble, "/dev1234/oscs/0/freq", 1000000.0).writeTo(writer);
  GenericApiCommandInfo<long>(command_id::kSetInt, "/dev1234/x", 3).writeTo(writer);  // class not enabled
  BasicApiCommandInfo(command_id::kGetString, "/dev1234/system/fwrevision").writeTo(writer);
  EXPECT_EQ(body(out.str()), "set /dev1234/oscs/0/freq 1000000\n? /dev1234/system/fwrevision\n");
}

TEST(CommandLogWriter, ConnectInfoAddsAnEmptyLineOnlyBeforeTheHeader) {
  std::ostringstream out;
  ApiCommandLogWriter writer(out, 0x2000000);
  ConnectServerInfo("localhost", 8004, 6).writeTo(writer);
  EXPECT_EQ(out.str(), "");  // no line of its own
  BasicApiCommandInfo(command_id::kSync).writeTo(writer);
  ConnectServerInfo("other", 8005, 6).writeTo(writer);
  BasicApiCommandInfo(command_id::kSync).writeTo(writer);
  EXPECT_EQ(body(out.str()), "\n# sync\n# sync\n");
}

TEST(CommandLogWriter, ValueTexts) {
  struct Case {
    std::unique_ptr<ApiCommandInfo> record;
    std::string line;
  };
  std::vector<Case> cases;
  auto add = [&](ApiCommandInfo* record, std::string line) {
    cases.push_back({std::unique_ptr<ApiCommandInfo>(record), line});
  };
  add(new GenericApiCommandInfo<double>(1, "/a", 0.1), "set /a 0.1");
  add(new GenericApiCommandInfo<double>(1, "/a", 1e-5), "set /a 1e-05");
  add(new GenericApiCommandInfo<double>(1, "/a", 123456789.5), "set /a 123456790");
  add(new GenericApiCommandInfo<unsigned int>(0x10000, "/a", 3), "ls /a 3");
  add(new GenericApiCommandInfo<unsigned int>(0x10000, "/a", 2147483648u), "ls /a 2.14748365e+09");
  add(new GenericApiCommandInfo<unsigned int>(0x10000, "/a", 4294967295u), "ls /a 4.2949673e+09");
  add(new GenericApiCommandInfo<long>(2, "/a", -42), "set /a -42");
  add(new GenericApiCommandInfo<std::complex<double>>(0x10000000, "/a", {1, -2}), "set /a 1 + -2i");
  add(new GenericApiCommandInfo<std::complex<double>>(0x10000000, "/a", {0.5, 3}), "set /a 0.5 + 3i");
  add(new GenericApiCommandInfo<VectorParams>(0x20000000, "/a", {5, 1024}), "set /a vector_double_1024");
  add(new GenericApiCommandInfo<VectorParams>(0x20000000, "/a", {12, 7}), "set /a vector_unknown_7");
  add(new GenericApiCommandInfo<std::string>(4, "/a", "x\ny"), "set /a x\ny");  // bytes as they are
  add(new GenericApiCommandInfo<std::string>(0x800000, "DEV1", "1GbE"), "# connectDevice DEV1 1GbE");
  add(new BasicApiCommandInfo(0x400000, 0.1, 100), "# poll    0.100000000 100");
  add(new BasicApiCommandInfo(0x20000, "/dev1234/demods/0/sample"), "subs /dev1234/demods/0/sample");
  add(new BasicApiCommandInfo(0x100000), "update");
  for (const auto& c : cases) {
    std::ostringstream out;
    ApiCommandLogWriter writer(out, 0xFFFFFFFFu);
    c.record->writeTo(writer);
    EXPECT_EQ(body(out.str()), c.line + "\n");
  }
}

TEST(CommandLogWriter, NeverOpenedStreamAndSuspensionDropRecords) {
  std::ofstream closed;
  ApiCommandLogWriter writer(closed, 0xFFFFFFFFu);
  std::vector<std::string> lines;
  writer.connectLineSlot([&](const std::string& line) { lines.push_back(line); });
  BasicApiCommandInfo(command_id::kSync).writeTo(writer);  // the failed header write sets the bad bit
  BasicApiCommandInfo(command_id::kSync).writeTo(writer);
  EXPECT_TRUE(lines.size() <= 1u);

  std::ostringstream out;
  ApiCommandLogWriter suspended(out, 0xFFFFFFFFu);
  suspended.suspend();
  BasicApiCommandInfo(command_id::kSync).writeTo(suspended);
  EXPECT_EQ(out.str(), "");
  suspended.resume();
  BasicApiCommandInfo(command_id::kSync).writeTo(suspended);
  EXPECT_EQ(body(out.str()), "# sync\n");
}

TEST(CommandLogRecords, ListItemConvertsToPlainSetAndOthersDoNot) {
  auto plain = NodeValListItem<long>(command_id::kTransactionalSet, "/dev1/x", 5).toGenericApiCommandInfo();
  auto* generic = dynamic_cast<GenericApiCommandInfo<long>*>(plain.get());
  ASSERT_NE(generic, nullptr);
  EXPECT_EQ(generic->commandId, command_id::kSetInt);
  EXPECT_EQ(generic->path, "/dev1/x");
  EXPECT_EQ(generic->value, 5);
  auto vector = NodeValListItem<VectorParams>(command_id::kTransactionalSet, "/a", {1, 2}).toGenericApiCommandInfo();
  EXPECT_EQ(dynamic_cast<GenericApiCommandInfo<VectorParams>*>(vector.get())->commandId, command_id::kSetVector);
  EXPECT_EQ(BasicApiCommandInfo(command_id::kSync).toGenericApiCommandInfo(), nullptr);
}

// Every id the log names, written as the numbers a log reader sees.
TEST(CommandLogFormatter, EveryIdHasItsName) {
  LogFormatterTelnet formatter;
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> commands = {
      {{0x1, 0x2, 0x4, 0x8, 0x10000000, 0x20000000}, "set"},
      {{0x10, 0x20, 0x40, 0x80}, "syncSet"},
      {{0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x8000000}, "?"},
      {{0x10000}, "ls"},
      {{0x20000}, "subs"},
      {{0x40000}, "unsubs"},
      {{0x80000}, "# getAsEvent"},
      {{0x100000}, "update"},
      {{0x200000}, "# pollEvent"},
      {{0x400000}, "# poll"},
      {{0x800000}, "# connectDevice"},
      {{0x1000000}, "# disconnectDevice"},
      {{0x2000000}, "# sync"},
      {{0x4000000}, "# echoDevice"},
      {{0x40000000, 0x40000001, 0x40000002}, "# unknown"}};
  for (const auto& [ids, name] : commands) {
    for (std::uint32_t id : ids) EXPECT_EQ(formatter.commandName(id), name) << std::hex << id;
  }
  const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> moduleCommands = {
      {{0x1, 0x2, 0x4, 0x8, 0x10000000}, "# module set"},
      {{0x10, 0x20, 0x40, 0x80}, "# module get"},
      {{0x100}, "# module subscribe"},
      {{0x200}, "# module unsubscribe"},
      {{0x1000}, "# module execute"},
      {{0x2000}, "# module start"},
      {{0x4000}, "# module finish"},
      {{0x8000}, "# module stop"},
      {{0x10000}, "# module trigger"},
      {{0x20000}, "# module save"},
      {{0x40000}, "# module read"},
      {{0x100000}, "# module finished"},
      {{0x200000}, "# module stopped"},
      {{0x400000}, "# module progress"},
      {{0x20000000, 0x80000, 0x400}, "# module unknown"}};
  for (const auto& [ids, name] : moduleCommands) {
    for (std::uint32_t id : ids) EXPECT_EQ(formatter.moduleCommandName(id), name) << std::hex << id;
  }
}

TEST(CommandLogFormatter, CommandNamesMatchWholeIds) {
  LogFormatterTelnet formatter;
  EXPECT_EQ(formatter.commandName(0x8000000), "?");
  EXPECT_EQ(formatter.commandName(0x40000000), "# unknown");
  EXPECT_EQ(formatter.commandName(0x3), "# unknown");
  EXPECT_EQ(formatter.moduleCommandName(0x40000), "# module read");
  EXPECT_EQ(formatter.moduleCommandName(0x80000), "# module unknown");
  EXPECT_EQ(formatter.moduleStartLine("awgModule").rfind("# Starting module awgModule on ", 0), 0u);
  EXPECT_FALSE(formatter.moduleLogging());
}

TEST(CommandLogFileStream, WritesToItsFileOnceOpenAndMasked) {
  const std::string file = ::testing::TempDir() + std::to_string(::getpid()) + "_session_command_log.txt";
  {
    ApiCommandLogFileStream stream;
    stream.write(BasicApiCommandInfo(command_id::kSync));  // closed: nothing, no error
    ASSERT_TRUE(stream.open(file));
    stream.writer().setCommandMask(command_id::kSync);
    stream.write(BasicApiCommandInfo(command_id::kSync));
  }
  std::stringstream text;
  {
    std::ifstream in(file);
    text << in.rdbuf();
  }
  std::remove(file.c_str());  // nothing left behind in the shared temporary folder
  EXPECT_EQ(body(text.str()), "# sync\n");
}

}  // namespace
}  // namespace vantrel
