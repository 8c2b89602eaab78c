// SPDX-License-Identifier: MIT
// Shared assertions for the tests.
#ifndef STDSFTP_TESTS_TEST_UTIL_H_
#define STDSFTP_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include "sftp_client.h"

// Expects an SSH_FXP_STATUS reply with this code and message.
#define EXPECT_STATUS(reply, want_code, want_message)        \
  do {                                                       \
    const ::stdsftp::test::Reply& r_ = (reply);              \
    EXPECT_EQ(r_.type, 101) << "not a status reply";         \
    EXPECT_EQ(r_.code(), (want_code)) << r_.message();       \
    EXPECT_EQ(r_.message(), (want_message));                 \
    EXPECT_EQ(r_.language(), "");                            \
  } while (0)

#define EXPECT_OK(reply) EXPECT_STATUS(reply, 0u, "")

#endif  // STDSFTP_TESTS_TEST_UTIL_H_
