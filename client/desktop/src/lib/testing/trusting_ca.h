// A suite whose kivo-bridges trust one test CA for the whole suite: its
// file is set in SSL_CERT_FILE, which every kivo-bridge a host or a test
// starts inherits.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/testing/murmur_fixture.h"

namespace desktop::lib::testing {

class TrustingTestCa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new kivo::testing::CertAuthority();
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  static inline kivo::testing::CertAuthority* ca_ = nullptr;
};

}  // namespace desktop::lib::testing
