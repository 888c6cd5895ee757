// A host around the linked-in fake module.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_module.h"
#include "qdhost/host.h"

// Resets the linked-in module's globals and hands its two entry points to a fresh host before each
// test; the module's modMain runs only when a test calls start().
class HostWithFakeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    ASSERT_TRUE(host.useModule(fake::modMain, fake::modverQuery)) << host.lastError();
  }

  void start() {
    const qdhost::StepResult result = host.start(100, 40);
    ASSERT_TRUE(result) << result.message;
  }

  const QdWorkspaceManager* wm() { return host.workspaces().table(); }

  qdhost::Host host;
};
