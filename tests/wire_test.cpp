// SPDX-License-Identifier: MIT
// Decoding: every body cut short stops at the first incomplete field, the
// fields before it keep their values and every later one is zero or empty.
#include "service/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace stdsftp {
namespace {

using U32Field = uint32_t Request::*;
using U64Field = uint64_t Request::*;
using StrField = std::string_view Request::*;

// One field of a request body, where the decoder puts it and the value sent.
struct Field {
  std::variant<U32Field, U64Field, StrField> into;
  uint64_t number = 0;
  std::string text;
};

Field U32(U32Field f, uint32_t v) { return {f, v, {}}; }
Field U64(U64Field f, uint64_t v) { return {f, v, {}}; }
Field Str(StrField f, std::string s) { return {f, 0, std::move(s)}; }

void Put32(std::string* out, uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  out->append(reinterpret_cast<char*>(b), 4);
}

std::string Encode(const Field& f) {
  std::string out;
  if (std::holds_alternative<U32Field>(f.into)) {
    Put32(&out, static_cast<uint32_t>(f.number));
  } else if (std::holds_alternative<U64Field>(f.into)) {
    Put32(&out, static_cast<uint32_t>(f.number >> 32));
    Put32(&out, static_cast<uint32_t>(f.number));
  } else {
    Put32(&out, static_cast<uint32_t>(f.text.size()));
    out += f.text;
  }
  return out;
}

// Every field the decoder fills, as text, for comparing whole requests.
std::string Describe(const Request& r) {
  return "id=" + std::to_string(r.id) + " path=" + std::string(r.path) +
         " path2=" + std::string(r.path2) + " handle=" + std::string(r.handle) +
         " data=" + std::string(r.data) + " ext=" + std::string(r.ext_name) +
         " offset=" + std::to_string(r.offset) +
         " length=" + std::to_string(r.length) +
         " pflags=" + std::to_string(r.pflags) +
         " attr=" + std::to_string(r.attr_flags);
}

// The request the decoder should make of the first `complete` fields.
std::string Expected(const std::vector<Field>& fields, size_t complete) {
  Request r;
  for (size_t i = 0; i < complete; ++i) {
    const Field& f = fields[i];
    if (auto* p = std::get_if<U32Field>(&f.into))
      r.*(*p) = static_cast<uint32_t>(f.number);
    if (auto* p = std::get_if<U64Field>(&f.into)) r.*(*p) = f.number;
    if (auto* p = std::get_if<StrField>(&f.into)) r.*(*p) = f.text;
  }
  return Describe(r);
}

Request DecodeBytes(uint8_t type, std::string_view body) {
  Buffer b;
  b.U8(type);
  b.Append(body);
  return Decode(std::move(b));
}

struct Case {
  const char* what;
  uint8_t type;
  std::vector<Field> fields;
  bool attrs = false;  // what follows the fields is attribute data, kept whole
};

std::vector<Case> Cases() {
  // Values with every byte non-zero, so that a field read from the wrong
  // place, or from what is left after a failed field, shows.
  const uint32_t id = 0x11223344, flags = 0x55667788;
  const uint64_t offset = 0x0102030405060708;
  const Field rid = U32(&Request::id, id);
  return {
      {"OPEN",
       SSH_FXP_OPEN,
       {rid, Str(&Request::path, "file"), U32(&Request::pflags, 0x1a2b3c4d),
        U32(&Request::attr_flags, flags)},
       true},
      {"CLOSE", SSH_FXP_CLOSE, {rid, Str(&Request::handle, "12")}},
      {"READ",
       SSH_FXP_READ,
       {rid, Str(&Request::handle, "3"), U64(&Request::offset, offset),
        U32(&Request::length, 0x01010101)}},
      {"WRITE",
       SSH_FXP_WRITE,
       {rid, Str(&Request::handle, "3"), U64(&Request::offset, offset),
        Str(&Request::data, "payload")}},
      {"LSTAT", SSH_FXP_LSTAT, {rid, Str(&Request::path, "l")}},
      {"FSTAT", SSH_FXP_FSTAT, {rid, Str(&Request::handle, "9")}},
      {"OPENDIR", SSH_FXP_OPENDIR, {rid, Str(&Request::path, "dir")}},
      {"READDIR", SSH_FXP_READDIR, {rid, Str(&Request::handle, "4")}},
      {"REMOVE", SSH_FXP_REMOVE, {rid, Str(&Request::path, "gone")}},
      {"MKDIR",
       SSH_FXP_MKDIR,
       {rid, Str(&Request::path, "new"), U32(&Request::attr_flags, flags)},
       true},
      {"RMDIR", SSH_FXP_RMDIR, {rid, Str(&Request::path, "old")}},
      {"REALPATH", SSH_FXP_REALPATH, {rid, Str(&Request::path, "a/../b")}},
      {"STAT", SSH_FXP_STAT, {rid, Str(&Request::path, "s")}},
      {"RENAME",
       SSH_FXP_RENAME,
       {rid, Str(&Request::path, "from"), Str(&Request::path2, "to")}},
      {"READLINK", SSH_FXP_READLINK, {rid, Str(&Request::path, "link")}},
      {"SYMLINK",
       SSH_FXP_SYMLINK,
       {rid, Str(&Request::path, "target"), Str(&Request::path2, "link")}},
      {"statvfs",
       SSH_FXP_EXTENDED,
       {rid, Str(&Request::ext_name, std::string(kExtStatvfs)),
        Str(&Request::path, "/mnt")}},
      {"posix-rename",
       SSH_FXP_EXTENDED,
       {rid, Str(&Request::ext_name, std::string(kExtPosixRename)),
        Str(&Request::path, "a"), Str(&Request::path2, "b")}},
      {"hardlink",
       SSH_FXP_EXTENDED,
       {rid, Str(&Request::ext_name, std::string(kExtHardlink)),
        Str(&Request::path, "a"), Str(&Request::path2, "b")}},
  };
}

TEST(Decode, BodiesCutShort) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::string body;
    std::vector<size_t> ends;  // where each field ends
    for (const Field& f : c.fields) {
      body += Encode(f);
      ends.push_back(body.size());
    }
    Request whole = DecodeBytes(c.type, body);
    EXPECT_FALSE(whole.bad);
    EXPECT_EQ(whole.type, c.type);
    EXPECT_EQ(Describe(whole), Expected(c.fields, c.fields.size()));
    // Bytes after the last field are ignored, or kept as attribute data.
    const std::string pad = "\x7f\x7f\x7f\x7f\x7f";
    Request padded = DecodeBytes(c.type, body + pad);
    EXPECT_FALSE(padded.bad);
    std::vector<Field> with_pad = c.fields;
    if (c.attrs) with_pad.push_back(Str(&Request::data, pad));
    EXPECT_EQ(Describe(padded), Expected(with_pad, with_pad.size()));
    for (size_t cut = 0; cut < body.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      size_t complete = 0;
      while (ends[complete] <= cut) ++complete;
      Request r = DecodeBytes(c.type, body.substr(0, cut));
      EXPECT_TRUE(r.bad);
      EXPECT_EQ(Describe(r), Expected(c.fields, complete));
    }
  }
}

// SETSTAT and FSETSTAT take their attribute data as it comes: only a body
// that ends before the flags word is cut short.
TEST(Decode, AttributeDataIsNotDecodedUpFront) {
  const std::string attrs = std::string("\0\0\0\0\0\0\x10\0\0\0\x01\xa4", 12);
  for (uint8_t type : {SSH_FXP_SETSTAT, SSH_FXP_FSETSTAT}) {
    SCOPED_TRACE(type);
    StrField name = type == SSH_FXP_SETSTAT ? &Request::path : &Request::handle;
    std::vector<Field> fields = {U32(&Request::id, 0x11223344), Str(name, "f"),
                                 U32(&Request::attr_flags, 0x00000005)};
    std::string head;
    std::vector<size_t> ends;
    for (const Field& f : fields) {
      head += Encode(f);
      ends.push_back(head.size());
    }
    std::string body = head + attrs;
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      Request r = DecodeBytes(type, body.substr(0, cut));
      if (cut < head.size()) {
        size_t complete = 0;
        while (ends[complete] <= cut) ++complete;
        EXPECT_TRUE(r.bad);
        EXPECT_EQ(Describe(r), Expected(fields, complete));
      } else {
        EXPECT_FALSE(r.bad);
        Request want;
        want.id = 0x11223344;
        want.*name = "f";
        want.attr_flags = 5;
        want.data =
            std::string_view(body).substr(head.size(), cut - head.size());
        EXPECT_EQ(Describe(r), Describe(want));
      }
    }
  }
}

// INIT's extension pairs run to the end of the body: a body may end after
// any whole pair, not inside one. An EXTENDED of an unknown name is complete
// once its name is.
TEST(Decode, InitPairsAndUnknownExtensions) {
  std::string init;
  Put32(&init, 6);
  std::vector<size_t> whole = {init.size()};
  for (const char* s : {"a@example.com", "x", "b@example.com", ""}) {
    Put32(&init, static_cast<uint32_t>(std::string_view(s).size()));
    init += s;
    whole.push_back(init.size());
  }
  for (size_t cut = 0; cut <= init.size(); ++cut) {
    SCOPED_TRACE("INIT cut at " + std::to_string(cut));
    bool ok = cut == whole[0] || cut == whole[2] || cut == whole[4];
    EXPECT_EQ(DecodeBytes(SSH_FXP_INIT, init.substr(0, cut)).bad, !ok);
  }

  std::string ext;
  Put32(&ext, 0x11223344);
  Put32(&ext, 15);
  ext += "nosuch@example";
  ext += "m";
  for (size_t cut = 0; cut < ext.size(); ++cut) {
    EXPECT_TRUE(DecodeBytes(SSH_FXP_EXTENDED, ext.substr(0, cut)).bad) << cut;
  }
  std::string with_junk =
      ext + std::string("\0\0\0\x50z", 5);  // a string field cut short
  Request r = DecodeBytes(SSH_FXP_EXTENDED, with_junk);
  EXPECT_FALSE(r.bad);
  EXPECT_EQ(r.id, 0x11223344u);
  EXPECT_EQ(r.ext_name, "nosuch@examplem");
}

TEST(Decode, AcceptedTypes) {
  for (int t = 0; t < 256; ++t) {
    bool want = t == 1 || (t >= 3 && t <= 20) || t == 200;
    EXPECT_EQ(IsAcceptedType(static_cast<uint8_t>(t)), want) << t;
  }
}

}  // namespace
}  // namespace stdsftp
