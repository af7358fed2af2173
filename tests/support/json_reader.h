// A small JSON reader for the tests that run the programs and read their --json output. It
// accepts exactly one JSON value and answers an empty Json (kind kNone) for anything else.
#pragma once

#include <cctype>
#include <cstdint>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace veltisp::testing {

// Parses by recursive descent into a tree of values that own their children. ReadDocument calls
// Value, which picks a branch from the next character and calls itself for array items and object
// members. The methods share one position and one success flag: a failed step clears the flag,
// nothing sets it again, and the half-built tree is thrown away at the end. A reader therefore
// serves for one document.
struct Json {
  enum Kind { kNone, kNull, kBool, kNumber, kString, kArray, kObject } kind = kNone;
  bool boolean = false;
  uint64_t number = 0;   // a non-negative number
  int64_t integer = 0;   // any whole number, signed
  double real = 0;       // a number with a fraction, as written
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  // A missing key, or a value that is no object, gives a shared empty Json, so chained lookups
  // such as v["a"]["b"] need no checks in between.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}

  // Empty kind when the text is not exactly one JSON value.
  Json ReadDocument() {
    Json v = Value();
    Space();
    // Text left after the value fails here: "1 2" stops with the position on the 2.
    if (!ok_ || p_ != s_.size()) return {};
    return v;
  }

 private:
  void Space() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  bool Eat(char c) {
    Space();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Word(const std::string& w) {
    if (s_.compare(p_, w.size(), w) != 0) return false;
    p_ += w.size();
    return true;
  }
  std::string String() {
    std::string out;
    if (!Eat('"')) return ok_ = false, out;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      // The escaped character is consumed together with its backslash, so \" does not end the
      // string.
      if (c == '\\' && p_ < s_.size()) {
        char e = s_[p_++];
        if (e == 'n') c = '\n';
        else if (e == 't') c = '\t';
        else if (e == 'r') c = '\r';
        else if (e == 'u' && p_ + 4 <= s_.size()) {
          c = static_cast<char>(std::stoul(s_.substr(p_, 4), nullptr, 16));
          p_ += 4;
        } else c = e;
      }
      out += c;
    }
    if (!Eat('"')) ok_ = false;
    return out;
  }
  Json Value() {
    Json v;
    Space();
    if (p_ >= s_.size()) return ok_ = false, v;
    const char c = s_[p_];
    if (c == '{') {
      v.kind = Json::kObject;
      ++p_;
      if (Eat('}')) return v;
      do {
        std::string key = String();
        if (!Eat(':')) return ok_ = false, v;
        // A repeated key keeps the last value.
        v.fields[key] = Value();
      } while (ok_ && Eat(','));
      if (!Eat('}')) ok_ = false;
    } else if (c == '[') {
      v.kind = Json::kArray;
      ++p_;
      if (Eat(']')) return v;
      do v.items.push_back(Value());
      while (ok_ && Eat(','));
      if (!Eat(']')) ok_ = false;
    } else if (c == '"') {
      v.kind = Json::kString;
      v.text = String();
    } else if (Word("true") || Word("false")) {
      v.kind = Json::kBool;
      // Word has already moved past the literal, so its last two letters decide: "ue" is true,
      // "se" is false.
      v.boolean = s_[p_ - 1] == 'e' && s_[p_ - 2] == 'u';
    } else if (Word("null")) {
      v.kind = Json::kNull;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = Json::kNumber;
      size_t used = 0;
      v.number = std::stoull(s_.substr(p_), &used);
      v.integer = static_cast<int64_t>(v.number);
      size_t usedReal = 0;
      v.real = std::stod(s_.substr(p_), &usedReal);
      // For 12.5 the whole-number parse uses 2 characters and the real one 4; the longer wins, so
      // the fraction is not left over.
      p_ += std::max(used, usedReal);
    } else if (c == '-' && p_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_ + 1]))) {
      v.kind = Json::kNumber;
      size_t used = 0;
      v.integer = std::stoll(s_.substr(p_), &used);
      p_ += used;
    } else {
      ok_ = false;
    }
    return v;
  }

  // Held by reference: the text must outlive the reader.
  const std::string& s_;
  size_t p_ = 0;
  bool ok_ = true;
};

}  // namespace veltisp::testing
