// Test fixtures with one real hub per test suite, a service on the hub's
// own database file, and (SignedInHubTest) a browser signed in to the
// console for each test.
//
//   class StateTest : public hubtest::SignedInHubTest {};
//   TEST_F(StateTest, X) { admin().Post(...); service().GetPeer(...); }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "tests/support/client.h"
#include "tests/support/hub.h"

namespace hubtest {

// One real hub per test suite, and a service on its database file.
class HubSuiteTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto h = Hub::Start();
    if (h) {
      hub_ = std::move(*h);
      api_ = hub_->openAPI();
    } else {
      startError_ = h.error().text();
    }
  }
  static void TearDownTestSuite() {
    api_.reset();
    hub_.reset();
  }
  void SetUp() override { ASSERT_NE(hub_, nullptr) << startError_; }

  static Hub& hub() { return *hub_; }
  static hub::service::Service& service() { return *api_; }
  static Client client() { return Client(hub_->port()); }

 private:
  static inline std::unique_ptr<Hub> hub_;
  static inline std::unique_ptr<hub::service::Service> api_;
  static inline std::string startError_;
};

// The same, with a browser signed in to the console for each test.
class SignedInHubTest : public HubSuiteTest {
 public:
  void SetUp() override {
    HubSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    admin_.emplace(hub().port());
    ASSERT_EQ(admin_->SignIn(hub().password()).status, 303);
  }
  Browser& admin() { return *admin_; }

 private:
  std::optional<Browser> admin_;
};

}  // namespace hubtest
