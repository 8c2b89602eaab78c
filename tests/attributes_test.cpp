// SPDX-License-Identifier: MIT
// Attribute blocks in process: encoding from status records the file system
// cannot easily produce, and fetching fields from received blocks.
#include "service/attributes.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "test_util.h"

namespace stdsftp {
namespace {

// Checks both directions of the attribute block against tables of cases. On the encoding side a
// mode goes through PermissionsWord and a zeroed stat record through EncodeFileStatus, and the
// result is compared with big-endian words that Words joins into a string. On the fetching side
// AttrFields gets a flags word and the bytes behind it, and Size, Owner, Permissions and Times
// must each find their field or report failure. The tests share no state; every case builds its
// own record or AttrFields.
std::string Words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) s += test::BigEndian32(w);
  return s;
}

// The low twelve bits pass through unchanged; only the type is replaced where it is missing or
// unknown. S_IFMT | 06755 is 0176755 and must give 0106755, so the type 0100000 takes the place of
// the old bits and is not merely ORed in.
TEST(AttributesEncode, PermissionsWordTypeBits) {
  struct Case {
    mode_t mode;
    uint32_t want;
  };
  const Case cases[] = {
      {S_IFREG | 0644, 0100644},
      {S_IFDIR | 01777, 0041777},
      {S_IFLNK | 0777, 0120777},
      {S_IFCHR | 0620, 0020620},
      {S_IFBLK | 0660, 0060660},
      {S_IFIFO | 0600, 0010600},
      {S_IFSOCK | 0755, 0140755},
      {S_IFREG | 07777, 0107777},
      {0644, 0100644},            // no type: reported as a regular file
      {S_IFMT | 06755, 0106755},  // unknown type bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(PermissionsWord(c.mode), c.want);
  }
}

TEST(AttributesEncode, FileStatusBlock) {
  struct Case {
    int64_t size;
    int64_t mtime;
    std::string want;
  };
  // The words are flags, size high, size low, permissions, then the modification time twice. Flags
  // 0x0D is 1 + 4 + 8, leaving out owner bit 2. Size 2^40 + 5 splits into 0x100 and 5; time -2^32
  // + 3 keeps only its low 32 bits, 3.
  const Case cases[] = {
      {10, 1700000000, Words({0x0D, 0, 10, 0100644, 1700000000, 1700000000})},
      {int64_t{1} << 40 | 5, -1,
       Words({0x0D, 0x100, 5, 0100644, 0xFFFFFFFF, 0xFFFFFFFF})},
      {INT64_MAX, int64_t{1} << 32,
       Words({0x0D, 0x7FFFFFFF, 0xFFFFFFFF, 0100644, 0, 0})},
      {0, -(int64_t{1} << 32) + 3, Words({0x0D, 0, 0, 0100644, 3, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime);
    struct stat st;
    std::memset(&st, 0, sizeof st);
    st.st_mode = S_IFREG | 0644;
    st.st_size = static_cast<off_t>(c.size);
    st.st_mtim.tv_sec = static_cast<time_t>(c.mtime);
    // One nanosecond short of the next second, so rounding instead of dropping would turn
    // 1700000000 into 1700000001.
    st.st_mtim.tv_nsec = 999999999;
    st.st_atim.tv_sec = 12345;  // never reported
    st.st_uid = 1000;           // nor is the owner
    uint8_t block[kFileStatusSize];
    EncodeFileStatus(st, block);
    // The explicit length keeps the zero bytes in the comparison and also ties kFileStatusSize to
    // the six words, 24 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), sizeof block),
              c.want);
  }
}

// Every field the flags announce, fetched from its own place.
struct Fetched {
  // These have no initial value; FetchAll sets all four before it returns.
  bool size_ok, owner_ok, perm_ok, times_ok;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0, perm = 0, atime = 0, mtime = 0;
};

// Calls every getter whatever the flags say, so the caller must look only at the fields its flags
// announce.
Fetched FetchAll(uint32_t flags, const std::string& data) {
  AttrFields f(flags, data);
  Fetched out;
  out.size_ok = f.Size(&out.size);
  out.owner_ok = f.Owner(&out.uid, &out.gid);
  out.perm_ok = f.Permissions(&out.perm);
  out.times_ok = f.Times(&out.atime, &out.mtime);
  return out;
}

TEST(AttributesFetch, FieldPlacesFollowTheFlags) {
  // Distinct values so a field read from the wrong place shows.
  const std::string size = Words({0x11111111, 0x22222222});
  const std::string owner = Words({1001, 1002});
  const std::string perm = Words({0640});
  const std::string times = Words({1600000000, 1700000000});
  struct Case {
    const char* what;
    uint32_t flags;
    std::string data;
  };
  // A field starts after the announced ones before it: times are at byte 20 with flags 0x0F, at 8
  // with 0x09 or 0x0A, and at 0 with 0x08 alone.
  const Case cases[] = {
      {"all four", 0x0F, size + owner + perm + times},
      {"owner and permissions", 0x06, owner + perm},
      {"permissions alone", 0x04, perm},
      {"times alone", 0x08, times},
      {"size and times", 0x09, size + times},
      {"owner and times", 0x0A, owner + times},
      // Extended pairs after the fields are never read.
      {"extended", 0x8000000C,
       perm + times + Words({1}) + Words({4}) + "type" + Words({4}) + "data"},
      // Undefined bits move nothing.
      {"undefined bits", 0x7FFFFF04, perm + "trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fetched f = FetchAll(c.flags, c.data);
    if (c.flags & SSH_FILEXFER_ATTR_SIZE) {
      EXPECT_TRUE(f.size_ok);
      EXPECT_EQ(f.size, 0x1111111122222222u);
    }
    if (c.flags & SSH_FILEXFER_ATTR_UIDGID) {
      EXPECT_TRUE(f.owner_ok);
      EXPECT_EQ(f.uid, 1001u);
      EXPECT_EQ(f.gid, 1002u);
    }
    if (c.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
      EXPECT_TRUE(f.perm_ok);
      EXPECT_EQ(f.perm, 0640u);
    }
    if (c.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      EXPECT_TRUE(f.times_ok);
      EXPECT_EQ(f.atime, 1600000000u);
      EXPECT_EQ(f.mtime, 1700000000u);
    }
  }
}

TEST(AttributesFetch, CutShortFailsOnlyFromTheCut) {
  // Size takes bytes 0 to 7, owner 8 to 15, permissions 16 to 19 and times 20 to 27. Keeping 19
  // bytes therefore leaves size and owner whole but permissions one byte short.
  const std::string full =
      Words({0, 5000, 1001, 1002, 0600, 7, 8});  // flags 0x0F
  struct Case {
    uint32_t flags;
    size_t keep;  // bytes of data left
    bool size_ok, owner_ok, perm_ok, times_ok;
  };
  const Case cases[] = {
      {0x01, 4, false, false, false, false},  // size needs 8 bytes
      {0x01, 0, false, false, false, false},
      {0x0F, 28, true, true, true, true},
      {0x0F, 27, true, true, true, false},  // mtime one byte short
      {0x0F, 24, true, true, true, false},  // atime whole, mtime missing
      {0x0F, 20, true, true, true, false},
      {0x0F, 19, true, true, false, false},
      {0x0F, 12, true, false, false, false},  // gid missing
      {0x0F, 7, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    AttrFields f(c.flags, std::string_view(full).substr(0, c.keep));
    uint64_t size = 0;
    // Reused by the three getters below, so each value is checked before the next call. The
    // expected values differ, so a leftover 1002 in b cannot pass for the mtime 8.
    uint32_t a = 0, b = 0;
    EXPECT_EQ(f.Size(&size), c.size_ok);
    if (c.size_ok) {
      EXPECT_EQ(size, 5000u);
    }
    if (c.flags & SSH_FILEXFER_ATTR_UIDGID) {
      EXPECT_EQ(f.Owner(&a, &b), c.owner_ok);
      if (c.owner_ok) {
        EXPECT_EQ(b, 1002u);
      }
    }
    if (c.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
      EXPECT_EQ(f.Permissions(&a), c.perm_ok);
      if (c.perm_ok) {
        EXPECT_EQ(a, 0600u);
      }
    }
    if (c.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      EXPECT_EQ(f.Times(&a, &b), c.times_ok);
      if (c.times_ok) {
        EXPECT_EQ(b, 8u);
      }
    }
  }
}

}  // namespace
}  // namespace stdsftp
