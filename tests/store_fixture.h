#pragma once
// A store without seeding on a file in a temporary folder, which the test can
// also read and change directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "parking/store.h"
#include "support.h"

namespace parking::testing {

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::Open(path.string(), nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store = std::move(*opened);
    raw.emplace(path);
  }

  // An active stay through the lane "entry-main".
  Session enter(const std::string& id, const std::string& plate, Time entryAt) {
    Session session;
    session.ID = id;
    session.TicketNumber = "T-" + id;
    session.QRToken = "qr-" + id;
    session.Plate = plate;
    session.EntryAt = entryAt;
    session.Status = kStatusActive;
    session.EntryLane = "entry-main";
    auto ok = store->CreateSession(ctx, session, plate);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return session;
  }

  TempDir dir;
  std::filesystem::path path = dir.path() / "parking.db";
  std::unique_ptr<Store> store;
  std::optional<RawDB> raw;
  Context ctx = Context::Background();
};

}  // namespace parking::testing
