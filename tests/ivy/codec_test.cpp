// The library's parsers on their own: framing, hello, bus addresses, expressions and groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_address.h"
#include "expression.h"
#include "frame_codec.h"
#include "hello.h"
#include "socket_io.h"

namespace ivy {
namespace {

// Starts from an empty string, so what comes back is exactly one frame and can be compared byte
// for byte.
std::string encoded(int type, int id, std::string_view body) {
  std::string out;
  appendFrame(out, type, id, body);
  return out;
}

// A frame with a body of its own, so that collected frames stay comparable after the decoder has
// moved on. The defaulted comparison goes field by field, which lets EXPECT_EQ compare whole
// vectors of frames.
struct Decoded {
  int type;
  int id;
  std::string body;
  bool operator==(const Decoded&) const = default;
};

// Feeds `bytes` in pieces of `step` and collects every frame, stopping at the first error.
std::vector<Decoded> decodeAll(std::string_view bytes, size_t step, DecodeStatus& last,
                               size_t maxLine = kMaxLineBytes) {
  FrameDecoder decoder(maxLine);
  std::vector<Decoded> frames;
  // Set before the loop because empty input never enters it; the status must still be defined
  // then.
  last = DecodeStatus::kNeedMore;
  // The step must be above zero, or the loop would never advance. The last piece may be shorter,
  // as substr stops at the end of the bytes.
  for (size_t at = 0; at < bytes.size(); at += step) {
    decoder.feed(bytes.substr(at, step));
    Frame f;
    // One piece can complete several frames, so next() is called until it returns something else.
    // That last status stays in `last`: kNeedMore asks for the next piece, anything else is an
    // error.
    while ((last = decoder.next(f)) == DecodeStatus::kFrame)
      frames.push_back({f.type, f.id, std::string(f.body)});
    if (last != DecodeStatus::kNeedMore) break;
  }
  return frames;
}

// Each case is checked in both directions against literal bytes, so a mistake shared by the
// encoder and the decoder cannot cancel itself out.
TEST(FrameCodec, EncodesEveryExampleLineOfTheProtocol) {
  struct Case {
    int type, id;
    std::string body, bytes;
  };
  // Some literals are cut in two after an escape because a hex escape swallows all hex digits that
  // follow: "\x02a" would be the single byte 0x2A, not 0x02 and then 'a'.
  const Case cases[] = {
      {6, 45313, "Probe1", "6 45313\x02Probe1\n"},
      {1, 0, "^Tevra Phonemes=(.*)", "1 0\x02^Tevra Phonemes=(.*)\n"},
      {5, 0, "", std::string("5 0\x02\n")},
      {2, 0, "a b c\x03",
       "2 0\x02"
       "a b c\x03\n"},
      {2, 0, "", std::string("2 0\x02\n")},
      {2, 1,
       "foo\x03"
       "bar\x03",
       "2 1\x02"
       "foo\x03"
       "bar\x03\n"},
      {2, 1, "foo\x03\x03",
       "2 1\x02"
       "foo\x03\x03\n"},
      {7, 42, "hello direct", "7 42\x02hello direct\n"},
      {9, 1, "", std::string("9 1\x02\n")},
      {10, 1, "", std::string("10 1\x02\n")},
      {8, 0, "", std::string("8 0\x02\n")},
      {0, 0, "", std::string("0 0\x02\n")},
      {4, 1, "", std::string("4 1\x02\n")},
  };
  std::string stream;
  std::vector<Decoded> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encoded(c.type, c.id, c.body), c.bytes);
    stream += c.bytes;
    expected.push_back({c.type, c.id, c.body});
  }
  // The same stream decoded whole, byte by byte, and in odd pieces.
  for (size_t step : {stream.size(), size_t{1}, size_t{7}, size_t{13}}) {
    // The small steps cut lines at awkward places. The first line is 15 bytes: a step of 7 ends
    // right before its 0x02, and a step of 13 ends inside the body, after "Probe".
    SCOPED_TRACE(step);
    DecodeStatus last;
    EXPECT_EQ(decodeAll(stream, step, last), expected);
    // The stream ends on a line feed, so the decoder has to finish by asking for more, not with an
    // error.
    EXPECT_EQ(last, DecodeStatus::kNeedMore);
  }
}

// The byte 0x03 ends a group instead of separating two, so an empty group keeps its place and the
// number of 0x03 bytes equals the number of groups: three in the first frame, none in the second.
TEST(FrameCodec, MsgFrameHoldsEachGroupEndedBy03) {
  std::string out;
  appendMsgFrame(out, 3, std::vector<std::string_view>{"a", "", "b c"});
  EXPECT_EQ(out,
            "2 3\x02"
            "a\x03\x03"
            "b c\x03\n");
  // appendMsgFrame adds to what the string already holds; without this the first frame would still
  // stand in front of the second.
  out.clear();
  appendMsgFrame(out, 0, std::vector<std::string_view>{});
  EXPECT_EQ(out, std::string("2 0\x02\n"));
}

TEST(FrameCodec, KeepsAPartialLineUntilItsEnd) {
  FrameDecoder decoder;
  Frame f;
  decoder.feed("2 7\x02partial");
  EXPECT_EQ(decoder.next(f), DecodeStatus::kNeedMore);
  // This piece ends one line and begins another. The decoder must join "partial" with " text" and
  // keep "9 2" for later.
  decoder.feed(" text\x03\n9 2");
  ASSERT_EQ(decoder.next(f), DecodeStatus::kFrame);
  EXPECT_EQ(f.type, 2);
  EXPECT_EQ(f.id, 7);
  EXPECT_EQ(f.body, "partial text\x03");
  // An unfinished head is not an error: "9 2" may still become valid, and does once 0x02 and the
  // line feed arrive.
  EXPECT_EQ(decoder.next(f), DecodeStatus::kNeedMore);
  decoder.feed(std::string("\x02\n"));
  ASSERT_EQ(decoder.next(f), DecodeStatus::kFrame);
  EXPECT_EQ(f.type, 9);
  // Once the last line is taken, no consumed bytes may remain in the buffer.
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(FrameCodec, RefusesMalformedHeads) {
  // A head is a type, one space, an id and 0x02. These lines break that with missing numbers,
  // extra spaces, a sign on the type, letters, or numbers too large for a 32-bit int.
  const std::string lines[] = {
      "hello\n",
      "\n",
      "2\x02x\n",
      "2 \x02x\n",
      " 2 1\x02x\n",
      "2 1 x\n",
      "x 1\x02\n",
      "2 y\x02\n",
      "-1 0\x02\n",
      "+2 0\x02\n",
      "2  1\x02\n",
      "99999999999 0\x02\n",
      "2 99999999999\x02\n",
      "2 1",  // no head end before the line feed below
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(testing::PrintToString(line));
    // The line without a line feed gets one here; otherwise the decoder would go on waiting and
    // report kNeedMore instead of judging it.
    std::string bytes = line.back() == '\n' ? line : line + "\n";
    DecodeStatus last;
    EXPECT_TRUE(decodeAll(bytes, bytes.size(), last).empty());
    EXPECT_EQ(last, DecodeStatus::kMalformed);
  }
  // A frame before the bad line still comes out.
  DecodeStatus last;
  auto frames = decodeAll(std::string("5 0\x02\ngarbage\n", 14), 14, last);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(last, DecodeStatus::kMalformed);
}

// The decoder checks the form of the head, not its meaning: type 77 passes, so a caller must be
// ready for types it does not know. A minus sign is accepted on the id, though the test above
// refuses it on the type.
TEST(FrameCodec, AcceptsNegativeIdsAndAnyType) {
  DecodeStatus last;
  auto frames = decodeAll(std::string("3 -1\x02oops\n77 5\x02\n", 17), 17, last);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Decoded{3, -1, "oops"}));
  EXPECT_EQ(frames[1], (Decoded{77, 5, ""}));
}

TEST(FrameCodec, LineLengthLimit) {
  // Exactly at the limit passes; one byte more fails, whether or not its end has arrived.
  std::string head = "2 0\x02";
  // The limit does not count the line feed: the head and the filler add up to exactly
  // kMaxLineBytes, and the line feed comes on top.
  std::string atLimit = head + std::string(kMaxLineBytes - head.size(), 'x') + "\n";
  DecodeStatus last;
  EXPECT_EQ(decodeAll(atLimit, 65536, last).size(), 1u);
  // One byte over and still without a line feed. The decoder has to give up here already, or a
  // line that never ends would make its buffer grow without bound.
  std::string over = head + std::string(kMaxLineBytes - head.size() + 1, 'x');
  EXPECT_TRUE(decodeAll(over, 65536, last).empty());
  EXPECT_EQ(last, DecodeStatus::kTooLong);
  // Now the line arrives in a single piece together with its end; being complete does not excuse
  // its length.
  EXPECT_TRUE(decodeAll(over + "\n", over.size() + 1, last).empty());
  EXPECT_EQ(last, DecodeStatus::kTooLong);
  // SendMsg refuses texts longer than 1 MiB, that is 1,048,576 bytes, so the line limit may not
  // lie below that figure.
  EXPECT_GE(kMaxLineBytes, size_t{1} << 20);
}

TEST(Hello, ParsesTheFullAndShortForms) {
  struct Case {
    std::string datagram;
    HelloStatus status;
    int port;
    std::string agentId, name;
  };
  // The name runs to the end of the line, so its inner and trailing spaces count, while one
  // carriage return before the line feed is dropped. Two spaces after the port would mean an empty
  // id and are refused. The row with a zero byte passes its length, 15, because a plain literal
  // would end at that byte.
  const Case cases[] = {
      {"3 45313 8391:1700000000000:45313 Probe1\n", HelloStatus::kOk, 45313,
       "8391:1700000000000:45313", "Probe1"},
      {"3 2010 id Name with  spaces \n", HelloStatus::kOk, 2010, "id", "Name with  spaces "},
      {"3 2010 id\n", HelloStatus::kOk, 2010, "id", ""},
      {"3 2010 id \n", HelloStatus::kOk, 2010, "id", ""},
      {"3 45313\n", HelloStatus::kOk, 45313, "", ""},
      {"3 45313", HelloStatus::kOk, 45313, "", ""},
      {"3 45313 id Kavel\r\n", HelloStatus::kOk, 45313, "id", "Kavel"},
      {"4 45313 id Kavel\n", HelloStatus::kOtherVersion, 0, "", ""},
      {"2 45313\n", HelloStatus::kOtherVersion, 0, "", ""},
      {"3\n", HelloStatus::kMalformed, 0, "", ""},
      {"\n", HelloStatus::kMalformed, 0, "", ""},
      {"", HelloStatus::kMalformed, 0, "", ""},
      {"3 0 id x\n", HelloStatus::kMalformed, 0, "", ""},
      {"3 65536 id x\n", HelloStatus::kMalformed, 0, "", ""},
      {"3 -5 id x\n", HelloStatus::kMalformed, 0, "", ""},
      {"3 12ab id x\n", HelloStatus::kMalformed, 0, "", ""},
      {"3  45313 id x\n", HelloStatus::kMalformed, 0, "", ""},
      {"3 45313  x\n", HelloStatus::kMalformed, 0, "", ""},
      {"3 45313 id x\ny\n", HelloStatus::kMalformed, 0, "", ""},
      {std::string("3 45313 id x\0y\n", 15), HelloStatus::kMalformed, 0, "", ""},
      {"3 45313 id " + std::string(kMaxHelloBytes, 'n'), HelloStatus::kMalformed, 0, "", ""},
  };
  for (const Case& c : cases) {
    // Cut to 40 bytes because one datagram is filled past kMaxHelloBytes; PrintToString makes the
    // control bytes visible.
    SCOPED_TRACE(testing::PrintToString(c.datagram.substr(0, 40)));
    Hello hello;
    ASSERT_EQ(parseHello(c.datagram, hello), c.status);
    // The remaining fields are compared for accepted hellos only; the zeros and empty strings in
    // the other rows are never looked at.
    if (c.status != HelloStatus::kOk) continue;
    EXPECT_EQ(hello.port, c.port);
    EXPECT_EQ(hello.agentId, c.agentId);
    EXPECT_EQ(hello.name, c.name);
  }
}

TEST(Hello, FormatsWhatItParses) {
  EXPECT_EQ(formatHello(45313, "1:2:45313", "Kavel agent"), "3 45313 1:2:45313 Kavel agent\n");
  Hello hello;
  // A name with a space survives the round trip because it is the last field; an id with a space
  // would be cut at it.
  ASSERT_EQ(parseHello(formatHello(1, "a", "b c"), hello), HelloStatus::kOk);
  EXPECT_EQ(hello.name, "b c");
}

TEST(BusAddress, ParsesEveryForm) {
  struct Case {
    const char* text;
    const char* parsed;
  };
  const Case cases[] = {
      {nullptr, "127.255.255.255:2010"},
      {"", "127.255.255.255:2010"},
      {"127.255.255.255:2010", "127.255.255.255:2010"},
      {"127:2010", "127.255.255.255:2010"},
      {"192.168:2000", "192.168.255.255:2000"},
      {"10.1.2:3000", "10.1.2.255:3000"},
      {":2345", "127.255.255.255:2345"},
      {"127", "127.255.255.255:2010"},
      {"192.168.1.255", "192.168.1.255:2010"},
      {"224.1.2.3:2011", "224.1.2.3:2011"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    BusAddress address;
    std::string error;
    ASSERT_TRUE(parseBusAddress(c.text, address, error)) << error;
    EXPECT_EQ(address.toString(), c.parsed);
  }
  BusAddress multicast, loopback;
  std::string error;
  ASSERT_TRUE(parseBusAddress("239.255.0.1:5000", multicast, error));
  EXPECT_TRUE(multicast.isMulticast());
  EXPECT_FALSE(multicast.isLoopback());
  ASSERT_TRUE(parseBusAddress("127:1", loopback, error));
  EXPECT_TRUE(loopback.isLoopback());
  EXPECT_FALSE(loopback.isMulticast());
}

TEST(BusAddress, ListenerBindsTheInterfaceOfTheBusNetworkOnly) {
  // lo, a lab network 10.47.17.0/24, a second network 192.168.5.0/24, a point-to-point link.
  const std::vector<InterfaceAddress> interfaces = {
      {0x7F000001, 0xFF000000, 0},
      {0x0A2F1101, 0xFFFFFF00, 0x0A2F11FF},
      {0xC0A80507, 0xFFFFFF00, 0xC0A805FF},
      {0x0A000001, 0xFFFFFFFF, 0},
  };
  struct Case {
    const char* bus;
    const char* listens;
  };
  const Case cases[] = {
      {"127.255.255.255:2010", "127.0.0.1"},  // loopback: never the network
      {"127.0.0.1:2010", "127.0.0.1"},
      {"10.47.17.255:2010", "10.47.17.1"},  // the interface whose broadcast it is
      {"192.168.5.255:2010", "192.168.5.7"},
      {"192.168.5.40:2010", "192.168.5.7"},  // a unicast bus: the network that holds it
      {"10.47:2010", "0.0.0.0"},             // 10.47.255.255: no interface has it
      {"255.255.255.255:2010", "0.0.0.0"},   // every network
      {"224.1.2.3:2010", "0.0.0.0"},         // multicast: any interface may carry it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    BusAddress bus;
    std::string error;
    ASSERT_TRUE(parseBusAddress(c.bus, bus, error)) << error;
    EXPECT_EQ(dottedIp(listenAddressFor(bus, interfaces)), c.listens);
  }
}

TEST(BusAddress, RefusesMalformedAddressesWithAClearError) {
  // Nothing is repaired or guessed: empty numbers, a fifth number, values above 255, ports outside
  // 1 to 65535, host names and a leading space are all refused.
  const char* bad[] = {"127:",        "127:0",       "127:65536", "127:20x0", "256:2010",
                       "1.2.3.4.5:1", "1..2:2010",   ".1:2010",   "1.:2010",  "a.b.c.d:1",
                       "127:1:2",     "localhost:2", " 127:2010", "127:-1",   "1.2.3.4:99999"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    BusAddress address;
    std::string error;
    EXPECT_FALSE(parseBusAddress(text, address, error));
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix. The error must quote the text as it was given.
    EXPECT_EQ(error.rfind(std::string("bad bus address '") + text + "': ", 0), 0u) << error;
  }
  // Three hundred digits have an error of their own, checked by a fragment and not by the quoting
  // prefix used above.
  std::string longText(300, '1');
  BusAddress address;
  std::string error;
  EXPECT_FALSE(parseBusAddress(longText.c_str(), address, error));
  EXPECT_NE(error.find("too long"), std::string::npos);
}

// One match to try; `groups` is compared only when `result` is kMatch.
struct GroupCase {
  const char* pattern;
  std::string text;
  MatchResult result;
  std::vector<std::string> groups;
};

TEST(Expression, MatchesAndExtractsGroups) {
  // A group that took no part yields an empty string and is not left out, even at the end:
  // "(a)|(b)" on "b" gives "" and "b", and "x(y)?(z)?" on "x" gives two empty strings. Callbacks
  // can therefore rely on a fixed number of arguments for each expression.
  const GroupCase cases[] = {
      {"^Tevra Phonemes=(.*)", "Tevra Phonemes=b o Z u R", MatchResult::kMatch, {"b o Z u R"}},
      {"^Tevra Phonemes=(.*)", "Tevra Phonemes=", MatchResult::kMatch, {""}},
      {"^Tevra Phonemes=(.*)", "tevra Phonemes=x", MatchResult::kNoMatch, {}},
      {"^Tevra Phonemes=(.*)", "x Tevra Phonemes=x", MatchResult::kNoMatch, {}},
      {"mid", "a mid b", MatchResult::kMatch, {}},
      {"(a)|(b)", "b", MatchResult::kMatch, {"", "b"}},
      {"(a)|(b)", "a", MatchResult::kMatch, {"a", ""}},
      {"x(y)?(z)?", "x", MatchResult::kMatch, {"", ""}},
      {"(foo) (bar)", "foo bar", MatchResult::kMatch, {"foo", "bar"}},
      {"(.)", "\xc3\xa9", MatchResult::kMatch, {"\xc3"}},  // byte mode: é is two bytes
      {"^(.*)$", "caf\xc3\xa9", MatchResult::kMatch, {"caf\xc3\xa9"}},
      {"^(.+)", "\xff\xfe", MatchResult::kMatch, {"\xff\xfe"}},  // not UTF-8, still matched
      {"a.b", "a\nb", MatchResult::kNoMatch, {}},
      // Without JIT code the interpreter matches, as it does for patterns the JIT refuses.
      {"(*NO_JIT)^Ombra Visemes=(.*)", "Ombra Visemes=a b", MatchResult::kMatch, {"a b"}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    size_t offset;
    std::string message;
    auto expression = Expression::compile(c.pattern, offset, message);
    ASSERT_TRUE(expression) << message;
    ASSERT_EQ(expression->match(c.text), c.result);
    // Groups are read only after a match; for the other results there is nothing to compare.
    if (c.result != MatchResult::kMatch) continue;
    std::vector<std::string> groups(expression->groups().begin(), expression->groups().end());
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(Expression, ReportsCompileErrorsWithOffsetAndMessage) {
  size_t offset = 0;
  std::string message;
  EXPECT_FALSE(Expression::compile("ab(c", offset, message));
  // The pattern has four characters, so offset 4 is just past its end, where the missing
  // parenthesis is noticed.
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(message, "missing closing parenthesis");
  // In UTF mode a dot would take both bytes of é, and text that is not valid UTF-8 would make the
  // match fail with an error.
  EXPECT_FALSE(Expression::compile("(*UTF)x", offset, message));  // byte mode is not negotiable
}

TEST(Expression, CatastrophicBacktrackingHitsALimit) {
  size_t offset;
  std::string message;
  auto expression = Expression::compile("^(a+)+$", offset, message);
  ASSERT_TRUE(expression);
  // Forty a's can be divided among the repeated group in 2 to the power 39 ways, about 550
  // billion, and the final b defeats each one. The search must stop early and say so, since
  // kNoMatch would claim an answer that was never reached.
  EXPECT_EQ(expression->match(std::string(40, 'a') + "b"), MatchResult::kLimitHit);
  EXPECT_EQ(expression->match("aaa"), MatchResult::kMatch);  // still usable afterwards
  // The optional space may be empty, so a plain run of word characters can again be split at any
  // point, this time over a much longer text.
  auto words = Expression::compile("^(\\w+\\s?)*$", offset, message);
  ASSERT_TRUE(words);
  EXPECT_EQ(words->match(std::string(5000, 'x') + "!"), MatchResult::kLimitHit);
}

// An expression with thousands of groups has large backtracking frames: matched by the
// interpreter, they are given back after each match instead of staying with the expression, and
// their heap is sized for the text.
TEST(Expression, HoldsOnlyItsCompiledFormBetweenMatches) {
  std::string pattern = "^Ombra Visemes=(?:(a)|b){0,60}|x";
  // With (a) this makes 4001 groups. They belong to the branch after the bar, which the text below
  // never needs, yet the interpreter's frames have room for all of them: two offsets each, about
  // 64 KB a frame with 8-byte offsets.
  for (int i = 0; i < 4000; ++i) pattern += "()";
  size_t offset;
  std::string message;
  auto expression = Expression::compile(pattern, offset, message);
  ASSERT_TRUE(expression) << message;
  // Taken before the first match, so it is the baseline for what matching may leave behind.
  size_t compiled = expression->heldBytes();
  std::string text = "Ombra Visemes=" + std::string(200, 'a');
  // The repeat takes at most 60 of the 200 a's, and with no end anchor the rest do not matter.
  // Results other than kFailed are accepted, because the subject here is memory.
  EXPECT_NE(expression->match(text), MatchResult::kFailed) << expression->failure();
  EXPECT_EQ(expression->heldBytes(), compiled);
  // The JIT's code for 32-bit x86 is larger than for 64-bit (about 370 KiB against 200).
  EXPECT_LT(compiled, size_t{sizeof(void*) == 4 ? 512 : 256} << 10);
}

}  // namespace
}  // namespace ivy
