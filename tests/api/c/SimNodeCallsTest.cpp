// The node value, vector, transaction, listing and device exports against the
// simulated data server.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "api/c/ApiSession.hpp"
#include "api/c/ConnectionProxy.hpp"
#include "api/c/SimFixture.hpp"
#include "vqInterface/vqCore/session/ApiCommandLog.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {
namespace {

// The handle's command log, kept in memory while the object lives: the lines
// of the selected command classes, without the header. The handle's own log
// is put back when the object goes.
class MemoryCommandLog final : public ApiCommandInfoSink {
 public:
  // The writer formats into text_, so text_ has to stay declared before writer_: members are
  // initialised in declaration order. The handle is borrowed and must outlive this object, because
  // the destructor uses it again.
  MemoryCommandLog(VQConnectionProxy* handle, std::uint32_t commandMask)
      : handle_(handle), writer_(text_, commandMask) {
    // Done in the body, when text_ and writer_ exist, because the session may call write() as soon
    // as the sink is set.
    exchange(this, &previous_);
  }
  // Runs before the members are destroyed, so the session has let go of this sink while text_ and
  // writer_ are still alive. The null second argument keeps exchange() from storing the outgoing
  // sink, which is this object.
  ~MemoryCommandLog() { exchange(previous_, nullptr); }
  // The session holds this object's address, and a copy would put previous_ back a second time
  // when it went.
  MemoryCommandLog(const MemoryCommandLog&) = delete;
  MemoryCommandLog& operator=(const MemoryCommandLog&) = delete;

  void write(const ApiCommandInfo& info) override { info.writeTo(writer_); }

  // Works on a snapshot of the text collected so far, so a test can call it while the log is still
  // installed. Header lines are told by their leading '#'.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("#")) out.push_back(line);
    }
    return out;
  }

 private:
  // Swaps the session's sink inside the API's own barrier, which supplies the session behind the
  // handle. A failure shows up as a nonzero result and is reported as a test failure.
  void exchange(ApiCommandInfoSink* sink, ApiCommandInfoSink** previous) {
    const VQResult_enum result = apiExceptionBarrier<ApiSession>(
        handle_,
        [&](ApiSession& api) {
          ClientSession& session = *api.clientSession().clientSession();
          // Read before the set below; the other way round, this object would be saved as its own
          // predecessor and stay installed after its end.
          if (previous != nullptr) *previous = session.commandLog();
          session.setCommandLog(sink);
        },
        false);
    EXPECT_EQ(result, 0u);
  }

  VQConnectionProxy* handle_;
  std::ostringstream text_;
  ApiCommandLogWriter writer_;
  // Stays null when the handle had no log, and the destructor then puts that null back.
  ApiCommandInfoSink* previous_ = nullptr;
};

class NodeCalls : public testing::SimHandle {
 protected:
  void SetUp() override {
    SimHandle::SetUp();
    connectToNewServer();
  }

  // Reads a text node whole. The reported length counts the terminator, so "kept" comes back with
  // length 5 and gives 4 characters. Building from the length instead of up to the first NUL keeps
  // embedded zeros visible. A length of 0, as after a failed read, gives an empty string, where 0
  // - 1 would wrap to a huge count.
  std::string readString(const char* path) {
    // Well above the 65536 characters of the longest text that the tests here store and read back.
    std::vector<char> buffer(200000);
    std::uint32_t length = 0;
    EXPECT_EQ(vqAPIGetValueString(handle_, path, buffer.data(), &length, static_cast<std::uint32_t>(buffer.size())), 0u)
        << lastError();
    return std::string(buffer.data(), length == 0 ? 0 : length - 1);
  }
};

// In upper case, unlike the other paths: the tests using it also rely on the API and the server's
// own lookup accepting a path in this form.
constexpr const char* kFreq = "/DEV1234/OSCS/0/FREQ";
constexpr const char* kLabel = "/dev1234/system/label";
constexpr const char* kBlob = "/dev1234/system/blob";

TEST_F(NodeCalls, DoublesAndIntegersRoundTripAndIntegersOfDoublesTruncate) {
  ASSERT_EQ(vqAPISetValueD(handle_, kFreq, 12345.5), 0u) << lastError();
  double d = 0.0;
  ASSERT_EQ(vqAPIGetValueD(handle_, kFreq, &d), 0u);
  EXPECT_DOUBLE_EQ(d, 12345.5);

  // A node that takes negative values (oscillator frequencies do not).
  const char* range = "/dev1234/sigins/0/range";
  // The negative row separates truncation from flooring, since -2.9 must give -2 and not -3; 2.9
  // giving 2 rules out rounding.
  const struct {
    double stored;
    std::int64_t expected;
  } truncations[] = {{2.9, 2}, {-2.9, -2}, {0.5, 0}};
  for (const auto& c : truncations) {
    ASSERT_EQ(vqAPISetValueD(handle_, range, c.stored), 0u);
    // The server must hold the unrounded double, which shows that the fraction is lost in the
    // integer read and not in the write.
    ASSERT_EQ(server_->doubleValue(range), c.stored);
    // None of the expected results is 99, so a call that reports success without writing its
    // output fails the check below.
    std::int64_t i = 99;
    ASSERT_EQ(vqAPIGetValueI(handle_, range, &i), 0u) << lastError();
    EXPECT_EQ(i, c.expected) << c.stored;
  }

  ASSERT_EQ(vqAPISetValueI(handle_, "/dev1234/demods/1/order", 7), 0u);
  std::int64_t order = 0;
  ASSERT_EQ(vqAPIGetValueI(handle_, "/dev1234/demods/1/order", &order), 0u);
  EXPECT_EQ(order, 7);
}

TEST_F(NodeCalls, FailedReadsLeaveTheOutputsAndRecordTheError) {
  double d = 3.25;
  // A well-formed path without a node gives 0x4003, while the malformed one further down gives
  // 0x8000. In both cases the 3.25 already in the output must survive.
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/not/a/node", &d), 0x4003u) << lastError();
  EXPECT_EQ(d, 3.25);
  EXPECT_FALSE(lastError().empty());
  EXPECT_EQ(vqAPIGetValueD(handle_, "/dev1234/bad path!", &d), 0x8000u);
  EXPECT_EQ(d, 3.25);
  // A later successful call clears the last error.
  EXPECT_EQ(vqAPIGetValueD(handle_, kFreq, &d), 0u);
  EXPECT_EQ(lastError(), "");
}

TEST_F(NodeCalls, ComplexValuesRoundTrip) {
  const char* path = "/dev1234/qas/0/rotations/0";
  ASSERT_EQ(vqAPISetComplexData(handle_, path, 0.25, -1.5), 0u) << lastError();
  double re = 0.0, im = 0.0;
  ASSERT_EQ(vqAPIGetComplexData(handle_, path, &re, &im), 0u) << lastError();
  EXPECT_DOUBLE_EQ(re, 0.25);
  EXPECT_DOUBLE_EQ(im, -1.5);
  // One missing output pointer is enough for the refusal, even though the other is valid.
  EXPECT_EQ(vqAPIGetComplexData(handle_, path, &re, nullptr), 0x801Fu);
}

TEST_F(NodeCalls, InvalidUtf8IsSkippedWhenReadAsWideText) {
  // 0xC3 opens a two-byte sequence, but 0x28 cannot continue it. Both bytes are dropped, although
  // 0x28 alone would be '(', and "ab" is left: 2 characters plus the terminator make the length of
  // 3.
  const std::uint8_t bytes[] = {0x61, 0xC3, 0x28, 0x62};
  ASSERT_EQ(vqAPISetValueB(handle_, kLabel, bytes, sizeof bytes), 0u) << lastError();
  wchar_t buffer[8];
  // Filled with a visible character so that the zero found at index 2 must have been written by
  // the call.
  std::wmemset(buffer, L'#', 8);
  std::uint32_t length = 0;
  ASSERT_EQ(vqAPIGetValueStringUnicode(handle_, kLabel, buffer, &length, 8), 0u) << lastError();
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(buffer[0], L'a');
  EXPECT_EQ(buffer[1], L'b');
  EXPECT_EQ(buffer[2], L'\0');
  // Too small by one: the length still tells what is needed.
  length = 0;
  // Two elements would hold 'a' and 'b' but not the terminator. The length was reset first, so the
  // 3 below comes from this failing call.
  EXPECT_EQ(vqAPIGetValueStringUnicode(handle_, kLabel, buffer, &length, 2), 0x8010u);
  EXPECT_EQ(length, 3u);
}

TEST_F(NodeCalls, WideTextsRoundTripThroughUtf8) {
  // Covers UTF-8 sequences of two bytes (U+00FC, U+00DF), three (U+20AC) and four (U+1F600),
  // beside plain ASCII.
  const wchar_t text[] = L"Gr\u00FC\u00DFe \u20AC \U0001F600";
  ASSERT_EQ(vqAPISetValueStringUnicode(handle_, kLabel, text), 0u) << lastError();
  // The expected literal is split before the 'e' because a hex escape takes all the hex digits
  // that follow: unsplit, \x9Fe would be read as one escape.
  EXPECT_EQ(readString(kLabel),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x82\xAC \xF0\x9F\x98\x80");
  wchar_t buffer[32];
  std::uint32_t length = 0;
  ASSERT_EQ(vqAPIGetValueStringUnicode(handle_, kLabel, buffer, &length, 32), 0u);
  EXPECT_EQ(std::wstring(buffer), std::wstring(text));
  EXPECT_EQ(length, std::wcslen(text) + 1);

  // A lone low surrogate has no UTF-8 form, and the write drops it without an error. It is spelled
  // as an array with a cast because C++ does not allow a surrogate as a universal character name
  // in a literal.
  const wchar_t withSurrogate[] = {L'x', static_cast<wchar_t>(0xDC00), L'y', 0};
  ASSERT_EQ(vqAPISyncSetValueStringUnicode(handle_, kLabel, withSurrogate), 0u) << lastError();
  EXPECT_EQ(readString(kLabel), "xy");
  ASSERT_EQ(vqAPIAsyncSetStringUnicode(handle_, kLabel, L"z"), 0u);
  // The asynchronous set may return before the value has arrived; without this call the read below
  // could still see "xy".
  ASSERT_EQ(vqAPISync(handle_), 0u) << lastError();
  EXPECT_EQ(readString(kLabel), "z");
}

TEST_F(NodeCalls, TextBufferRules) {
  ASSERT_EQ(vqAPISetValueString(handle_, kLabel, ""), 0u) << lastError();
  char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  std::uint32_t length = 0;
  // Even an empty text needs one element for its terminator, so size 0 is refused with a length of
  // 1 and the buffer stays as it was.
  EXPECT_EQ(vqAPIGetValueString(handle_, kLabel, buffer, &length, 0), 0x8010u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(vqAPIGetValueString(handle_, kLabel, buffer, &length, 1), 0u);
  EXPECT_EQ(buffer[0], '\0');

  ASSERT_EQ(vqAPISetValueString(handle_, kLabel, "abcd"), 0u);
  // Four characters need five elements: size 4 is refused and reports 5, and size 5 then succeeds.
  EXPECT_EQ(vqAPIGetValueString(handle_, kLabel, buffer, &length, 4), 0x8010u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(vqAPIGetValueString(handle_, kLabel, buffer, &length, 5), 0u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(vqAPIGetValueString(handle_, kLabel, buffer, nullptr, 5), 0x801Fu);
}

TEST_F(NodeCalls, TextsLongerThanTheLimitAreRefusedNotCut) {
  ASSERT_EQ(vqAPISetValueString(handle_, kLabel, "kept"), 0u);
  const std::string tooLong(70000, 'x');
  using Setter = VQResult_enum (*)(VQConnectionProxy*, const char*, const char*);
  // The three setters share one signature. The asynchronous one has to refuse in the call itself
  // too, not at a later sync, and the message must name the limit.
  for (Setter set : {&vqAPISetValueString, &vqAPISyncSetValueString, &vqAPIAsyncSetString}) {
    EXPECT_EQ(set(handle_, kLabel, tooLong.c_str()), 0x8010u);
    EXPECT_NE(lastError().find("65536"), std::string::npos) << lastError();
  }
  const std::wstring wideTooLong(65537, L'w');
  EXPECT_EQ(vqAPISetValueStringUnicode(handle_, kLabel, wideTooLong.c_str()), 0x8010u);
  // The old value shows that no shortened prefix of the refused texts was stored.
  EXPECT_EQ(readString(kLabel), "kept");

  // The limit is inclusive and leaves out the terminator: 65536 characters pass, while the 65537
  // wide ones above do not.
  const std::string exact(65536, 'y');
  ASSERT_EQ(vqAPISetValueString(handle_, kLabel, exact.c_str()), 0u) << lastError();
  EXPECT_EQ(readString(kLabel), exact);
}

TEST_F(NodeCalls, ByteArrayBufferRules) {
  // Zeros at both ends show that the size comes from the count and not from a terminator.
  const std::uint8_t bytes[] = {0, 1, 2, 0xFF, 0};
  ASSERT_EQ(vqAPISetValueB(handle_, kBlob, bytes, sizeof bytes), 0u) << lastError();
  std::uint8_t buffer[8] = {};
  std::uint32_t length = 0;
  EXPECT_EQ(vqAPIGetValueB(handle_, kBlob, buffer, &length, 4), 0x8010u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(buffer[0], 0u);
  // Bytes carry no terminator, so five of them fit a buffer of exactly five, where a text of five
  // characters would need six.
  ASSERT_EQ(vqAPIGetValueB(handle_, kBlob, buffer, &length, 5), 0u);
  EXPECT_EQ(std::memcmp(buffer, bytes, 5), 0);

  ASSERT_EQ(vqAPISetValueB(handle_, kBlob, bytes, 0), 0u);
  // Nothing is stored and nothing is needed, so size 0 succeeds here, unlike the read of an empty
  // text. A null source is refused even with a count of 0.
  EXPECT_EQ(vqAPIGetValueB(handle_, kBlob, buffer, &length, 0), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(vqAPISetValueB(handle_, kBlob, nullptr, 0), 0x801Fu);
}

TEST_F(NodeCalls, SynchronousSetsWriteBackWhatTheDeviceTook) {
  double d = 4321.0;
  ASSERT_EQ(vqAPISyncSetValueD(handle_, kFreq, &d), 0u) << lastError();
  EXPECT_DOUBLE_EQ(d, 4321.0);
  EXPECT_DOUBLE_EQ(*server_->doubleValue(kFreq), 4321.0);
  std::int64_t i = 3;
  ASSERT_EQ(vqAPISyncSetValueI(handle_, "/dev1234/demods/0/order", &i), 0u) << lastError();
  EXPECT_EQ(i, 3);

  std::uint8_t buffer[4] = {9, 8, 7, 6};
  // On input the length is the number of bytes to write; the last argument of the call is the room
  // for reading them back. Three bytes with room for two are written and then fail on the way
  // back. The length stays 3, so the second call can pass it on unchanged.
  std::uint32_t length = 3;
  EXPECT_EQ(vqAPISyncSetValueB(handle_, kBlob, buffer, &length, 2), 0x8010u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(*server_->bytesValue(kBlob), std::string("\x09\x08\x07", 3));  // the write was made
  ASSERT_EQ(vqAPISyncSetValueB(handle_, kBlob, buffer, &length, 4), 0u);
  EXPECT_EQ(buffer[0], 9u);
  EXPECT_EQ(buffer[2], 7u);
}

TEST_F(NodeCalls, AsynchronousSetsArriveBeforeASyncReturns) {
  ASSERT_EQ(vqAPIAsyncSetDoubleData(handle_, kFreq, 777.0), 0u);
  ASSERT_EQ(vqAPIAsyncSetIntegerData(handle_, "/dev1234/demods/2/order", 5), 0u);
  const std::uint8_t bytes[] = {1, 2};
  ASSERT_EQ(vqAPIAsyncSetByteArray(handle_, kBlob, bytes, 2), 0u);
  ASSERT_EQ(vqAPIAsyncSetString(handle_, kLabel, "async"), 0u);
  // The checks below look into the server directly, so they hold only once the four queued writes
  // have arrived.
  ASSERT_EQ(vqAPISync(handle_), 0u) << lastError();
  EXPECT_DOUBLE_EQ(*server_->doubleValue(kFreq), 777.0);
  EXPECT_EQ(*server_->integerValue("/dev1234/demods/2/order"), 5);
  EXPECT_EQ(*server_->bytesValue(kBlob), std::string("\x01\x02", 2));
  EXPECT_EQ(*server_->bytesValue(kLabel), "async");
}

TEST_F(NodeCalls, SampleGetters) {
  VQDemodSample demod;
  std::memset(&demod, 0, sizeof demod);
  ASSERT_EQ(vqAPIGetDemodSample(handle_, "/dev1234/demods/0/sample", &demod), 0u) << lastError();
  EXPECT_GT(demod.frequency, 0.0);

  VQDemodSample untouched;
  // With each byte set to 0x5A, the 32-bit field must still read 0x5A5A5A5A after the refusal,
  // which shows that the output was not touched.
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(vqAPIGetDemodSample(handle_, "/dev1234/auxins/0/sample", &untouched), 0x8000u);
  EXPECT_EQ(lastError(), "getSample is only supported for demod samples.");
  EXPECT_EQ(untouched.bits, 0x5A5A5A5Au);

  VQDIOSample dio;
  // Starts as all ones, so the zero expected in the reserved field has to come from the call.
  std::memset(&dio, 0xFF, sizeof dio);
  ASSERT_EQ(vqAPIGetDIOSample(handle_, "/dev1234/dios/0/input", &dio), 0u) << lastError();
  EXPECT_EQ(dio.reserved, 0u);

  VQAuxInSample aux;
  std::memset(&aux, 0, sizeof aux);
  ASSERT_EQ(vqAPIGetAuxInSample(handle_, "/dev1234/auxins/1/sample", &aux), 0u) << lastError();
  EXPECT_EQ(vqAPIGetAuxInSample(handle_, "/dev1234/auxins/1/sample", nullptr), 0x801Fu);
}

TEST_F(NodeCalls, VectorWritesRefuseWildcardsOnlyOnThePlainCall) {
  const std::uint16_t wave[] = {1, 2, 3};
  EXPECT_EQ(vqAPISetVector(handle_, "/dev1234/awgs/0/waveform/waves/*", wave, VQ_VECTOR_ELEMENT_TYPE_UINT16, 3),
            0x800Fu);
  EXPECT_EQ(lastError(), "Setting vector to wildcard paths is not supported.");
  // The empty log shows that the wildcard was refused before any write reached the server.
  EXPECT_EQ(server_->writeLog().size(), 0u);

  ASSERT_EQ(vqAPISetVector(handle_, "/dev1234/awgs/0/waveform/waves/1", wave, VQ_VECTOR_ELEMENT_TYPE_UINT16, 3), 0u)
      << lastError();
  const auto writes = server_->writeLog().entries();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, "/dev1234/awgs/0/waveform/waves/1");
  EXPECT_EQ(writes[0].kind, sim::WriteKind::Vector);
  EXPECT_EQ(writes[0].elementType, VQ_VECTOR_ELEMENT_TYPE_UINT16);
  // The elements are compared as raw memory: three 16-bit values make 6 bytes.
  EXPECT_EQ(writes[0].bytes, std::string(reinterpret_cast<const char*>(wave), sizeof wave));

  // The transactional form has no wildcard test: the path reaches the server.
  ASSERT_EQ(vqAPIBeginTransaction(handle_), 0u);
  // Pins down just that the error is not the plain call's wildcard refusal; what the server
  // answers is left open.
  EXPECT_NE(
      vqAPITransactionalSetVector(handle_, "/dev1234/awgs/0/waveform/waves/*", wave, VQ_VECTOR_ELEMENT_TYPE_UINT16, 3),
      0x800Fu);
  EXPECT_EQ(vqAPISetVector(handle_, "/dev1234/awgs/0/waveform/waves/1", nullptr, 1, 0), 0x801Fu);
}

TEST_F(NodeCalls, TransactionalWritesAreAppliedTogetherAtTheEnd) {
  ASSERT_EQ(vqAPIBeginTransaction(handle_), 0u) << lastError();
  ASSERT_EQ(vqAPITransactionalSetDouble(handle_, kFreq, 1500.0), 0u);
  ASSERT_EQ(vqAPITransactionalSetInt(handle_, "/dev1234/demods/3/order", 2), 0u);
  ASSERT_EQ(vqAPITransactionalSetComplex(handle_, "/dev1234/qas/0/rotations/0", 0.0, 1.0), 0u);
  const std::uint8_t bytes[] = {4, 2};
  ASSERT_EQ(vqAPITransactionalSetBytes(handle_, kBlob, bytes, 2), 0u);
  const std::uint16_t wave[] = {5, 6};
  ASSERT_EQ(
      vqAPITransactionalSetVector(handle_, "/dev1234/awgs/0/waveform/waves/0", wave, VQ_VECTOR_ELEMENT_TYPE_UINT16, 2),
      0u);
  ASSERT_EQ(vqAPIEndTransaction(handle_), 0u) << lastError();
  // The simulated server applies vector writes as they arrive; the scalar
  // and byte writes wait for the end of the transaction.
  const auto writes = server_->writeLog().entries();
  ASSERT_EQ(writes.size(), 5u);
  int transactional = 0;
  for (const auto& w : writes) transactional += w.transaction ? 1 : 0;
  // Five writes are logged, but the vector one is not marked as part of the transaction, which
  // leaves the double, the integer, the complex value and the bytes.
  EXPECT_EQ(transactional, 4);
  EXPECT_DOUBLE_EQ(*server_->doubleValue(kFreq), 1500.0);
  EXPECT_EQ(*server_->integerValue("/dev1234/demods/3/order"), 2);
}

TEST_F(NodeCalls, ListingJoinsPathsWithNewlinesAndNeedsRoomForTheTerminator) {
  std::vector<char> big(65536);
  constexpr std::uint32_t kRecursiveAbsolute = 3;
  ASSERT_EQ(vqAPIListNodes(handle_, "/dev1234/demods/0", big.data(), 65536, kRecursiveAbsolute), 0u) << lastError();
  const std::string listing(big.data());
  EXPECT_NE(listing.find("/dev1234/demods/0/rate\n"), std::string::npos) << listing;
  // Newlines stand between paths and not after the last one.
  EXPECT_NE(listing.back(), '\n');
  EXPECT_EQ(listing.find("/demods/1/"), std::string::npos);

  // Sized for the text without its terminator, one short of what is needed. The call must fail and
  // leave the '#' in place, not deliver a cut listing.
  std::vector<char> exact(listing.size(), '#');
  EXPECT_EQ(vqAPIListNodes(handle_, "/dev1234/demods/0", exact.data(), static_cast<std::uint32_t>(exact.size()),
                           kRecursiveAbsolute),
            0x8010u);
  EXPECT_EQ(exact[0], '#');
  std::vector<char> fits(listing.size() + 1, '#');
  ASSERT_EQ(vqAPIListNodes(handle_, "/dev1234/demods/0", fits.data(), static_cast<std::uint32_t>(fits.size()),
                           kRecursiveAbsolute),
            0u);
  EXPECT_EQ(std::string(fits.data()), listing);
  char none[1] = {'#'};
  EXPECT_EQ(vqAPIListNodes(handle_, "/dev1234/demods/0", none, 0, 0), 0x8010u);

  // The flags reach the server unchanged: without them it lists relative names.
  ASSERT_EQ(vqAPIListNodes(handle_, "/dev1234/demods/0", big.data(), 65536, 0), 0u) << lastError();
  EXPECT_EQ(std::string(big.data()).find("/dev1234/"), std::string::npos) << big.data();

  // A path list reaches the JSON listing as one request covering both subtrees.
  ASSERT_EQ(vqAPIListNodesJSON(handle_, "/dev1234/oscs/0,/dev1234/demods/1/rate", big.data(), 65536, 0), 0u)
      << lastError();
  const std::string json(big.data());
  EXPECT_EQ(json.front(), '{');
  EXPECT_NE(json.find("/DEV1234/OSCS/0/FREQ"), std::string::npos) << json;
  EXPECT_NE(json.find("/DEV1234/DEMODS/1/RATE"), std::string::npos) << json;
}

// Several comma-separated paths list every subtree, in the order given, as
// one newline-separated text. A binmsg server lists one path per request, so
// each path is asked on its own from the start: the server receives exactly
// those requests and the command log records them, with no refused request
// for the whole list.
TEST_F(NodeCalls, ListingOfSeveralPathsJoinsTheSubtrees) {
  std::vector<char> big(65536);
  constexpr std::uint32_t kRecursiveAbsolute = 3;
  std::string both;
  {
    // Lives in this block alone, so that the single listings made afterwards for comparison are
    // not recorded. The text is kept in a variable outside it.
    const MemoryCommandLog log(handle_, command_id::kListNodes);
    ASSERT_EQ(vqAPIListNodes(handle_, "/dev1234/oscs/0,/dev1234/demods/1", big.data(), 65536, kRecursiveAbsolute), 0u)
        << lastError();
    both = big.data();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"ls /dev1234/oscs/0 3", "ls /dev1234/demods/1 3"}));
    // Has to be checked before the single listings below, which send the server further requests.
    EXPECT_EQ(server_->listedPaths(), (std::vector<std::string>{"/dev1234/oscs/0", "/dev1234/demods/1"}));
  }
  ASSERT_EQ(vqAPIListNodes(handle_, "/dev1234/oscs/0", big.data(), 65536, kRecursiveAbsolute), 0u) << lastError();
  const std::string oscs(big.data());
  ASSERT_EQ(vqAPIListNodes(handle_, "/dev1234/demods/1", big.data(), 65536, kRecursiveAbsolute), 0u) << lastError();
  const std::string demods(big.data());
  // Two empty listings would make the comparison below hold for a bare newline, so both subtrees
  // must have content.
  ASSERT_FALSE(oscs.empty());
  ASSERT_FALSE(demods.empty());
  EXPECT_EQ(both, oscs + "\n" + demods);
}

TEST_F(NodeCalls, DeviceCallsAndTheirArgumentErrors) {
  EXPECT_EQ(vqAPIUpdateDevices(handle_), 0u) << lastError();
  EXPECT_EQ(vqAPIEchoDevice(handle_, "dev1234"), 0u) << lastError();
  EXPECT_EQ(vqAPISync(handle_), 0u) << lastError();
  // The last argument may be null, whereas a null serial or interface gives 0x801F further down.
  EXPECT_EQ(vqAPIConnectDevice(handle_, "dev1234", "1GbE", nullptr), 0u) << lastError();

  // A null serial is treated here as an empty one, with 0x8000 and a message, while
  // vqAPIEchoDevice answers null with 0x801F.
  EXPECT_EQ(vqAPIDisconnectDevice(handle_, nullptr), 0x8000u);
  EXPECT_EQ(lastError(), "Empty device serial supplied.");
  EXPECT_EQ(vqAPIEchoDevice(handle_, "xyz"), 0x8000u);
  EXPECT_EQ(lastError(), "Invalid device serial supplied ('xyz').");
  EXPECT_EQ(vqAPIConnectDevice(handle_, nullptr, "1GbE", nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIConnectDevice(handle_, "dev1234", nullptr, nullptr), 0x801Fu);
  EXPECT_EQ(vqAPIEchoDevice(handle_, nullptr), 0x801Fu);

  // Once the connection is down, the device calls that test it do nothing.
  ASSERT_EQ(vqAPIDisconnect(handle_), 0u);
  // The same null serial gave 0x8000 while connected. Success now shows that the connection is
  // tested before the argument.
  EXPECT_EQ(vqAPIDisconnectDevice(handle_, nullptr), 0u) << lastError();
  EXPECT_EQ(vqAPIUpdateDevices(handle_), 0u) << lastError();
}

}  // namespace
}  // namespace vantrel
