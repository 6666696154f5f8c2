// Shared helpers for the walk, digest and full-text tests: documents built
// from relaxed Extended JSON, a decoder configuration of the defaults per
// test, and a log recorder.
#pragma once

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "mongo/bson.h"
#include "mongo/config.h"
#include "mongo/digest.h"
#include "mongo/tags.h"

namespace qz::mongo::testing {

// A parsed document together with the bytes it views.
struct OwnedDoc {
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  BsonDoc doc;
};

inline std::vector<std::uint8_t> BsonBytes(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                 &err);
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  if (!b) return {};
  std::vector<std::uint8_t> out(bson_get_data(b), bson_get_data(b) + b->len);
  bson_destroy(b);
  return out;
}

inline OwnedDoc Doc(const std::string& json) {
  OwnedDoc d;
  d.bytes = std::make_shared<std::vector<std::uint8_t>>(BsonBytes(json));
  auto parsed = ParseBson(*d.bytes);
  EXPECT_TRUE(parsed.has_value()) << json;
  if (parsed) d.doc = std::move(*parsed);
  return d;
}

class LineRecorder : public log::LineWriter {
 public:
  explicit LineRecorder(std::vector<std::string>* lines) : lines_(lines) {}
  void WriteLine(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

// Every test starts from a configuration of the default options (cfg_, its
// own to change) and records log lines.
class DigestSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = log::Level();
    log::SetWriter(std::make_unique<LineRecorder>(&lines_));
  }
  void TearDown() override {
    log::SetWriter(log::NewFdWriter(2));
    log::SetLevel(savedLevel_);
  }
  int Logged(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  DecoderConfig cfg_;
  std::vector<std::string> lines_;
  int savedLevel_ = 4;
};

}  // namespace qz::mongo::testing
