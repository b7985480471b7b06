/*
 * Writes frames as text lines and cuts a received byte stream back into them. Received bytes go
 * into one growing buffer through writableTail() and commit(); next() looks for a line feed, has
 * parseLine() split the line, and moves start_ past it without copying the body. FieldList turns a
 * message body into C strings in place.
 */
#include "frame_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ivy {

namespace {

void appendNumber(std::string& out, int value) {
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// A decimal int with an optional minus sign and at least one digit; false on overflow.
bool parseNumber(const char* begin, const char* end, int& value) {
  if (begin == end) return false;
  if (*begin == '+') return false;
  auto result = std::from_chars(begin, end, value);
  return result.ec == std::errc() && result.ptr == end;
}

}  // namespace

void appendFrame(std::string& out, int type, int id, std::string_view body) {
  appendNumber(out, type);
  out.push_back(' ');
  appendNumber(out, id);
  out.push_back(kHeadEnd);
  out.append(body);
  out.push_back('\n');
}

bool parseLine(std::string_view line, Frame& frame) {
  const char* begin = line.data();
  const char* end = begin + line.size();
  const char* space = static_cast<const char*>(std::memchr(begin, ' ', line.size()));
  // Eleven characters is the longest an int can be, as in -2147483648, so a longer number is
  // refused before parsing.
  if (space == nullptr || space - begin > 11) return false;
  const char* headEnd = static_cast<const char*>(memchr(space + 1, kHeadEnd, end - space - 1));
  if (headEnd == nullptr || headEnd - space - 1 > 11) return false;
  if (!parseNumber(begin, space, frame.type) || frame.type < 0) return false;
  if (!parseNumber(space + 1, headEnd, frame.id)) return false;
  frame.body = std::string_view(headEnd + 1, end - headEnd - 1);
  return true;
}

char* FrameDecoder::writableTail(size_t bytes) {
  // Frames already returned are dropped only here, so a Frame's body stays valid until the
  // caller asks for room again.
  if (start_ > 0) {
    // scanned_ needs no change here, as it counts from start_ and not from the front of the
    // buffer.
    std::memmove(buffer_.get(), buffer_.get() + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
  }
  if (capacity_ < size_ + bytes) {
    size_t capacity = std::max(size_ + bytes, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  }
  return buffer_.get() + size_;
}

void FrameDecoder::feed(std::string_view bytes) {
  std::memcpy(writableTail(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

DecodeStatus FrameDecoder::next(Frame& frame) {
  const char* base = buffer_.get() + start_;
  size_t available = size_ - start_;
  const void* lineFeed = std::memchr(base + scanned_, '\n', available - scanned_);
  if (lineFeed == nullptr) {
    // Remembered so that a long line arriving in pieces is not searched from its beginning on each
    // call.
    scanned_ = available;
    return available > maxLineBytes_ ? DecodeStatus::kTooLong : DecodeStatus::kNeedMore;
  }
  size_t length = static_cast<const char*>(lineFeed) - base;
  if (length > maxLineBytes_) return DecodeStatus::kTooLong;
  // start_ stays put on an error, so the refused line remains in unread() and another call gives
  // the same result.
  if (!parseLine(std::string_view(base, length), frame)) return DecodeStatus::kMalformed;
  start_ += length + 1;
  scanned_ = 0;
  return DecodeStatus::kFrame;
}

FieldList::FieldList(std::string& body) {
  size_t start = 0;
  // For "a\x03\x03b" the list is a, an empty string and b, the last ended by the string's own
  // null; an empty body gives a count of 0. Overwriting a separator keeps the body's length and
  // the pointers already stored.
  while (start < body.size()) {
    size_t end = body.find(kFieldEnd, start);
    if (end == std::string::npos) end = body.size();
    values_.push_back(body.data() + start);
    if (end < body.size()) body[end] = '\0';
    start = end + 1;
  }
  values_.push_back(nullptr);
}

}  // namespace ivy
