/*
 * Tests the reading of a server-sent event stream from bytes up to fields. A LineSplitter takes
 * reads of any size and hands out complete lines through a callback, with finish giving up an
 * unterminated rest, and classify sorts a line into event, data or other. The UTF-8 helpers for
 * decoding, counting and trimming are checked with them.
 */
#include "pipeline/sse.h"

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace {

// Plays a whole stream through one splitter: feed for each read in order, then finish once for a
// last line without a newline. Each line is copied out of its string_view, so the result does not
// depend on the splitter's storage.
std::vector<std::string> split_all(const std::vector<std::string>& reads) {
  sse::LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& r : reads) splitter.feed(r, [&](std::string_view l) {
      lines.emplace_back(l);
      return true;
    });
  if (auto last = splitter.finish()) lines.push_back(*last);
  return lines;
}

}  // namespace

// Line ends may be "\n" or "\r\n" in one stream, and blank lines and comments are passed on, not
// swallowed. Feeding single bytes tries every possible cut.
TEST(LineSplitter, SameLinesHoweverTheBytesAreCut) {
  const std::string stream = "event: receipt\r\ndata: {\"a\":1}\r\n\r\n: comment\ndata: {\"t\":\"x\"}\nlast";
  const std::vector<std::string> expected = {"event: receipt", "data: {\"a\":1}", "", ": comment", "data: {\"t\":\"x\"}",
                                             "last"};
  EXPECT_EQ(split_all({stream}), expected);
  std::vector<std::string> bytewise;
  for (char c : stream) bytewise.emplace_back(1, c);
  EXPECT_EQ(split_all(bytewise), expected);
  // A CRLF cut between its two bytes still loses only the "\r".
  EXPECT_EQ(split_all({"a\r", "\nb\r\n"}), (std::vector<std::string>{"a", "b"}));
}

TEST(LineSplitter, StopsWhenTheReaderSaysSoAndKeepsNothingAfter) {
  sse::LineSplitter splitter;
  std::vector<std::string> lines;
  // The line on which the callback returns false has already been delivered, so "two" is in the
  // result; "three" is dropped though it came in the same read.
  bool more = splitter.feed("one\ntwo\nthree\n", [&](std::string_view l) {
    lines.emplace_back(l);
    return l != "two";
  });
  EXPECT_FALSE(more);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

// A stream that ends in a newline must not produce an extra empty line, while a cut-off one still
// yields its partial text.
TEST(LineSplitter, StreamEndingWithoutNewlineOrWithNothingPending) {
  EXPECT_EQ(split_all({"data: {}\n"}), (std::vector<std::string>{"data: {}"}));
  EXPECT_EQ(split_all({"data: {\"t\":\"cut"}), (std::vector<std::string>{"data: {\"t\":\"cut"}));
  EXPECT_TRUE(split_all({}).empty());
}

// Spaces are trimmed around the line and around the value, but the field name is matched with its
// case and needs its colon: "Event: done" and a bare "data" are both other.
TEST(SseClassify, FieldsTrimmedAndEverythingElseIgnored) {
  struct Case {
    const char* line;
    sse::FieldKind kind;
    const char* value;
  } cases[] = {
      {"event: done", sse::FieldKind::Event, "done"},
      {"  event:error  ", sse::FieldKind::Event, "error"},
      {"event:", sse::FieldKind::Event, ""},
      {"data: {\"t\":\"a b\"} ", sse::FieldKind::Data, "{\"t\":\"a b\"}"},
      {"data:\xC2\xA0{}\xE3\x80\x80", sse::FieldKind::Data, "{}"},  // no-break and ideographic spaces
      {"data", sse::FieldKind::Other, ""},
      {": keep-alive", sse::FieldKind::Other, ""},
      {"id: 7", sse::FieldKind::Other, ""},
      {"retry: 100", sse::FieldKind::Other, ""},
      {"", sse::FieldKind::Other, ""},
      {"Event: done", sse::FieldKind::Other, ""},
  };
  for (const auto& c : cases) {
    auto field = sse::classify(c.line);
    EXPECT_EQ(field.kind, c.kind) << c.line;
    EXPECT_EQ(field.value, c.value) << c.line;
  }
}

TEST(Utf8, LossyDecodingCountingAndTrimming) {
  EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because a hex escape takes all the hex digits that follow, and "b" would
  // be read as part of it.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogates are invalid
  // These two bytes are an overlong encoding of "/", which UTF-8 forbids.
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));
  EXPECT_EQ(utf8_char_count("\xC3\xA9"), 1u);
  // The letter and one four-byte character make 2, though the string has five bytes.
  EXPECT_EQ(utf8_char_count("a\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(trim_unicode("\t\xE2\x80\x83 x y \r"), "x y");
  EXPECT_EQ(trim_unicode(" \xC2\xA0 "), "");
}
