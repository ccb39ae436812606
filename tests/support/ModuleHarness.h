#pragma once

#include <gtest/gtest.h>

#include "host/ModuleInterfaces.h"
#include "module/VelmorantInterfaceModule.h"
#include "tests/support/FakeMemory.h"
#include "tests/support/ModuleProbe.h"

namespace velmorant::testing {

/// A module created as the class factory creates it, held through one primary-interface
/// reference, and checked for leaks when the test ends.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeMemory::Reset();
    // Every test runs as in a freshly loaded driver.
    ModuleProbe::StartSeeded() = false;
    module = CVelmorantInterfaceModule::Create();
    ASSERT_NE(module, nullptr);
    void* raw = nullptr;
    ASSERT_EQ(module->QueryInterface(kIidModuleObject, &raw), S_OK);
    primary = static_cast<IModuleObject*>(raw);
  }

  void TearDown() override {
    if (primary != nullptr) {
      EXPECT_EQ(primary->Release(), 0u);
    }
    EXPECT_EQ(FakeMemory::Outstanding(), 0) << "memory left behind";
  }

  /// Hands one datagram to the module as its UDP service would.
  HRESULT Deliver(const void* data, size_t length) {
    return module->OnDatagram(0, 0, 0, static_cast<uint32_t>(length), data);
  }

  CVelmorantInterfaceModule* module = nullptr;
  IModuleObject* primary = nullptr;
};

}  // namespace velmorant::testing
