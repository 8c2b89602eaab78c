// SPDX-License-Identifier: MIT
// An independent model of the request framing and field layout, for checking
// the server's own framing and decoder against it. It is written from the
// protocol's field tables, not from src/service/wire.cpp, so that a mistake
// in one shows up as a disagreement with the other.
#ifndef STDSFTP_FUZZ_REFERENCE_H_
#define STDSFTP_FUZZ_REFERENCE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stdsftp::fuzz {

inline uint32_t Be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return uint32_t{static_cast<uint8_t>(s[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

inline uint64_t Be64(std::string_view s, size_t at) {
  return uint64_t{Be32(s, at)} << 32 | Be32(s, at + 4);
}

// `bytes` behind its 4-byte big-endian length: a packet or a string.
inline std::string Frame(std::string_view bytes) {
  auto n = static_cast<uint32_t>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 8), static_cast<char>(n)};
  return out.append(bytes);
}

inline bool Accepted(uint8_t type) {
  return type == 1 || (type >= 3 && type <= 20) || type == 200;
}

// One field as the model read it.
struct Field {
  char kind = 'u';  // 'u' uint32, 'q' uint64, 's' string
  uint64_t num = 0;
  std::string_view str;
};

// A request body taken apart by the model.
struct ModelRequest {
  uint8_t type = 0;
  std::vector<Field> fields;  // the complete ones, in order; id first
  bool complete = true;       // false: a field ran past the body's end
  std::string_view rest;      // after the last field (SETSTAT attribute data)

  uint32_t id() const { return fields.empty() ? 0 : static_cast<uint32_t>(fields[0].num); }
  uint64_t Num(size_t i) const { return i < fields.size() ? fields[i].num : 0; }
  std::string_view Str(size_t i) const {
    return i < fields.size() ? fields[i].str : std::string_view();
  }
};

// Field layouts after the type byte: u = uint32, q = uint64, s = string.
inline const char* Layout(uint8_t type) {
  switch (type) {
    case 3: return "usuu";           // OPEN: id filename pflags attr-flags
    case 4: case 8: case 12: return "us";  // CLOSE FSTAT READDIR: id handle
    case 5: return "usqu";           // READ: id handle offset length
    case 6: return "usqs";           // WRITE: id handle offset data
    case 7: case 11: case 13: case 15: case 16: case 17: case 19:
      return "us";                   // id path
    case 14: return "usu";           // MKDIR: id path attr-flags
    case 18: case 20: return "uss";  // RENAME SYMLINK: id path path
    case 9: case 10: return "usu";   // SETSTAT FSETSTAT: id path/handle flags
    case 200: return "us";           // EXTENDED: id name, then per name
    default: return "";
  }
}

// Reads fields by `layout` from `body`; stops at the first incomplete one.
inline void TakeFields(ModelRequest* m, std::string_view body, size_t* at,
                       const char* layout) {
  for (const char* k = layout; *k && m->complete; ++k) {
    Field f;
    f.kind = *k;
    size_t need = *k == 'q' ? 8 : 4;
    if (body.size() - *at < need) {
      m->complete = false;
      break;
    }
    if (*k == 'u') f.num = Be32(body, *at);
    if (*k == 'q') f.num = Be64(body, *at);
    *at += need;
    if (*k == 's') {
      uint32_t n = Be32(body, *at - 4);
      if (body.size() - *at < n) {
        m->complete = false;
        break;
      }
      f.str = body.substr(*at, n);
      *at += n;
    }
    m->fields.push_back(f);
  }
}

// Takes a packet (type byte and body) of an accepted type apart.
inline ModelRequest ModelDecode(std::string_view packet) {
  ModelRequest m;
  m.type = static_cast<uint8_t>(packet[0]);
  std::string_view body = packet.substr(1);
  size_t at = 0;
  if (m.type == 1) {
    // INIT: a version, then name/data pairs to the end of the body.
    TakeFields(&m, body, &at, "u");
    while (m.complete && at < body.size()) TakeFields(&m, body, &at, "ss");
  } else {
    TakeFields(&m, body, &at, Layout(m.type));
    if (m.type == 200 && m.complete) {
      std::string_view name = m.Str(1);
      if (name == "statvfs@openssh.com") TakeFields(&m, body, &at, "s");
      if (name == "posix-rename@openssh.com" || name == "hardlink@openssh.com") {
        TakeFields(&m, body, &at, "ss");
      }
    }
  }
  if (m.complete) m.rest = body.substr(at);
  return m;
}

// How the model expects a stream of requests to be read: the packets of
// accepted type that are served, and why reading ends.
struct ModelStream {
  std::vector<ModelRequest> requests;  // views into the input
  std::string end;                     // "EOF" or the failure text
  bool closed = false;                 // a bad packet made the server Close
};

// `read_failure` is the text of the stream's own failure at the end of the
// input, or empty when the input simply ends.
inline ModelStream ModelFrames(std::string_view in, const std::string& read_failure) {
  ModelStream s;
  auto input_end = [&](bool started) {
    if (!read_failure.empty()) return read_failure;
    return std::string(started ? "unexpected EOF" : "EOF");
  };
  size_t at = 0;
  for (;;) {
    if (in.size() - at < 4) {
      s.end = input_end(in.size() > at);
      return s;
    }
    uint32_t len = Be32(in, at);
    at += 4;
    if (len > 262144) {
      s.end = "packet too long";
      return s;
    }
    if (len == 0) {
      s.end = "packet too short";
      return s;
    }
    if (in.size() - at < len) {
      s.end = input_end(in.size() > at);
      return s;
    }
    std::string_view packet = in.substr(at, len);
    at += len;
    auto type = static_cast<uint8_t>(packet[0]);
    if (!Accepted(type)) {
      s.end = "unsupported packet type " + std::to_string(type);
      s.closed = true;
      return s;
    }
    s.requests.push_back(ModelDecode(packet));
    if (!s.requests.back().complete) {
      s.end = "packet too short";
      s.closed = true;
      return s;
    }
  }
}

// Lexical cleaning of an absolute path, element by element.
inline std::string ModelClean(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(e);
  }
  std::string out;
  for (std::string_view e : kept) out.append("/").append(e);
  return out.empty() ? "/" : out;
}

}  // namespace stdsftp::fuzz

#endif  // STDSFTP_FUZZ_REFERENCE_H_
