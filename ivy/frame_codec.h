// The bus's TCP framing: one message per line, "<type> <id>\x02<body>\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ivy {

enum class MessageType : int {
  kBye = 0,
  kAddRegexp = 1,
  kMsg = 2,
  kError = 3,
  kDelRegexp = 4,
  kEndRegexp = 5,
  kStartRegexp = 6,
  kDirectMsg = 7,
  kDie = 8,
  kPing = 9,
  kPong = 10,
};

// Separators inside a line.
inline constexpr char kHeadEnd = '\x02';
inline constexpr char kFieldEnd = '\x03';

// The longest body accepted from a peer or sent to one; a line may add at most kMaxHeadBytes.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
inline constexpr size_t kMaxHeadBytes = 24;  // "-2147483648 -2147483648\x02"
inline constexpr size_t kMaxLineBytes = kMaxBodyBytes + kMaxHeadBytes;

// Appends one whole frame to `out`. The body must hold no line feed (callers check).
void appendFrame(std::string& out, int type, int id, std::string_view body);

struct Frame {
  int type = 0;
  int id = 0;
  std::string_view body;  // borrowed from the decoder's buffer until the next feed or compact
};

enum class DecodeStatus {
  kFrame,      // `frame` holds the next frame
  kNeedMore,   // no complete line buffered
  kMalformed,  // a line without a "<type> <id>\x02" head; the stream cannot be trusted further
  kTooLong,    // a line longer than kMaxLineBytes
};

// Appends a Msg frame: "2 <id>\x02" and each group followed by \x03. The groups must hold
// neither a line feed nor \x03 (callers check).
template <typename Groups>
void appendMsgFrame(std::string& out, int id, const Groups& groups) {
  appendFrame(out, static_cast<int>(MessageType::kMsg), id, {});
  out.pop_back();  // the line feed; the groups go before it
  for (const auto& group : groups) {
    out.append(group);
    out.push_back(kFieldEnd);
  }
  out.push_back('\n');
}

// A Msg body's fields as C strings for a callback: each field ended by \x03 (a last one without
// it still counts) is cut in place, so `body` must outlive the list and is changed by it.
class FieldList {
 public:
  explicit FieldList(std::string& body);
  int count() const { return static_cast<int>(values_.size()) - 1; }
  const char** values() { return values_.data(); }  // null-terminated

 private:
  std::vector<const char*> values_;
};

// Parses "<type> <id>\x02<body>" (the line without its line feed).
bool parseLine(std::string_view line, Frame& frame);

// Cuts a byte stream into frames. Bytes are appended with writableTail()/commit(); then next()
// returns every complete frame in order. Frames borrow the buffer until the next writableTail().
class FrameDecoder {
 public:
  explicit FrameDecoder(size_t maxLineBytes = kMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

  // Room for at least `bytes` more bytes at the end of the buffer; call commit() with what was
  // written there.
  char* writableTail(size_t bytes);
  void commit(size_t bytes) { size_ += bytes; }
  // Convenience for tests and the fuzzer.
  void feed(std::string_view bytes);

  DecodeStatus next(Frame& frame);
  size_t buffered() const { return size_ - start_; }
  // The bytes not yet returned as frames, until the next writableTail().
  std::string_view unread() const { return {buffer_.get() + start_, size_ - start_}; }

 private:
  // Grown without being cleared, so that room asked for but not yet read into costs address
  // space only, not resident memory: an idle connection stays small.
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;    // first byte not yet returned
  size_t scanned_ = 0;  // bytes from start_ already known to hold no line feed
  size_t size_ = 0;     // bytes of buffer_ in use
  size_t maxLineBytes_;
};

}  // namespace ivy
