// SPDX-License-Identifier: MIT
// Framing's inner half and the decoders: the input is one packet (type byte
// and body). The server's Decode must agree field by field with the model in
// reference.h, keep every view inside the packet it owns, and mark the packet
// bad exactly when a field runs past the body. The error texts and status
// frames built from the decoded fields must be well formed.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "reference.h"
#include "service/status.h"
#include "service/wire.h"

namespace {

using stdsftp::fuzz::Be32;
using stdsftp::fuzz::ModelRequest;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "decode check failed: %s\n", what);
  std::abort();
}

void Need(bool ok, const char* what) {
  if (!ok) Broken(what);
}

// A decoded view must lie inside the request's own packet: the data is used
// where it arrived, and stays valid when the request moves between tasks.
void Inside(std::string_view packet, std::string_view v, const char* what) {
  if (v.empty()) return;
  Need(v.data() >= packet.data() && v.data() + v.size() <= packet.data() + packet.size(), what);
}

void Compare(const stdsftp::Request& r, std::string_view packet, const ModelRequest& m) {
  Need(r.type == m.type, "type");
  Need(r.bad == !m.complete, "bad packet verdict");
  if (m.type == 1) return;
  Need(r.id == m.id(), "id");
  auto num32 = [&](size_t i) { return static_cast<uint32_t>(m.Num(i)); };
  switch (m.type) {
    case 3:
      Need(r.path == m.Str(1) && r.pflags == num32(2) && r.attr_flags == num32(3), "OPEN");
      break;
    case 4: case 8: case 12:
      Need(r.handle == m.Str(1), "handle");
      break;
    case 5:
      Need(r.handle == m.Str(1) && r.offset == m.Num(2) && r.length == num32(3), "READ");
      break;
    case 6:
      Need(r.handle == m.Str(1) && r.offset == m.Num(2) && r.data == m.Str(3), "WRITE");
      break;
    case 14:
      Need(r.path == m.Str(1) && r.attr_flags == num32(2), "MKDIR");
      break;
    case 18: case 20:
      Need(r.path == m.Str(1) && r.path2 == m.Str(2), "two paths");
      break;
    case 9: case 10:
      Need((m.type == 9 ? r.path : r.handle) == m.Str(1) && r.attr_flags == num32(2),
           "SETSTAT fields");
      Need(r.data == m.rest, "SETSTAT attribute data");
      break;
    case 200: {
      Need(r.ext_name == m.Str(1), "extension name");
      Need(r.path == m.Str(2) && r.path2 == m.Str(3), "extension paths");
      break;
    }
    default:
      Need(r.path == m.Str(1), "path");
      break;
  }
  for (std::string_view v : {r.path, r.path2, r.handle, r.data, r.ext_name}) {
    Inside(packet, v, "a view points outside the packet");
  }
}

// The status frame for an error built from decoded bytes.
void CheckStatus(uint32_t id, const stdsftp::Error& e, std::string_view want_text,
                 uint32_t want_code) {
  std::string text = e.Text();
  Need(text == want_text, "error text");
  stdsftp::Buffer b = stdsftp::StatusReply(id, e);
  std::string_view w = b.view();
  Need(w.size() == 4 + 17 + text.size() && Be32(w, 0) == 17 + text.size(), "status length");
  Need(w[4] == 101 && Be32(w, 5) == id, "status head");
  Need(w.substr(17, text.size()) == text && Be32(w, 17 + text.size()) == 0, "status text");
  Need(Be32(w, 9) == want_code, "status code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > stdsftp::kMaxPacket) return -1;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!stdsftp::fuzz::Accepted(data[0])) {
    Need(!stdsftp::IsAcceptedType(data[0]), "accepted types differ");
    return 0;
  }
  Need(stdsftp::IsAcceptedType(data[0]), "accepted types differ");
  // The packet in memory of its own that the request holds, as input is.
  auto held = std::make_shared<std::string>(in);
  const std::string_view packet = *held;
  stdsftp::Request r = stdsftp::Decode(packet, held);
  held.reset();
  ModelRequest m = stdsftp::fuzz::ModelDecode(in);
  Compare(r, packet, m);

  // Error values over whatever the peer sent.
  int err = static_cast<int>(r.id % 300) - 20;
  std::string cause = stdsftp::ErrnoText(err);
  Need(!cause.empty(), "empty errno text");
  if (err <= 0 || err > 133 || err == 41 || err == 58) {
    Need(cause == "errno " + std::to_string(err), "errno form of an unknown number");
  }
  stdsftp::Error e = stdsftp::Error::Errno(err);
  // Only ENOENT, and EPERM of a one-path error, have codes of their own.
  uint32_t code = err == ENOENT ? 2 : err == EPERM ? 3 : 4;
  uint32_t code2 = err == ENOENT ? 2 : 4;
  CheckStatus(r.id, stdsftp::Error::Path("open", r.path, e),
              "open " + std::string(r.path) + ": " + cause, code);
  CheckStatus(r.id, stdsftp::Error::TwoPath("rename", r.path, r.path2, e),
              "rename " + std::string(r.path) + " " + std::string(r.path2) + ": " + cause,
              code2);
  static constexpr const char* kCodeTexts[] = {
      "OK", "EOF", "no such file", "permission denied", "failure", "bad message",
      "no connection", "connection lost", "operation unsupported"};
  uint32_t c = r.id % 10;  // 9: outside the table
  CheckStatus(r.id, stdsftp::Error::Code(c), c < 9 ? kCodeTexts[c] : "failure", c);
  return 0;
}
