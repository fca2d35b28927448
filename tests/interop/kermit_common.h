// What the Kermit interop tests share: batches of files, driving a channel
// of the library through a transfer, and waiting for its end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "QuillonWin32.h"
#include "quillon_test/files.hpp"
#include "support/library.h"

namespace quillon::test::kermit_interop {

inline constexpr unsigned char kKermit = XferProtocolKermit;

struct BatchFile {
  std::string listed;    // the name in the upload list
  std::string received;  // the name the other side stores it under
  Bytes content;
};

// Three files of random bytes with all 256 values, an empty file and a file
// of control characters only.
inline std::vector<BatchFile> batch(bool upperCaseNames) {
  Bytes controls;
  for (int i = 0; i < 3000; ++i) {
    int c = i % 34;
    controls.push_back(static_cast<std::uint8_t>(c < 32 ? c : c == 32 ? 0x7F : 0x8D));
  }
  std::vector<BatchFile> files{
      {"random1.bin", "random1.bin", randomBytes(20000, 11)},
      {"random2.bin", "random2.bin", randomBytes(3001, 12)},
      {"random3.bin", "random3.bin", randomBytes(777, 13)},
      {"empty.bin", "empty.bin", {}},
      {"controls.bin", "controls.bin", controls},
  };
  // The sender announces names in lower case; a receiver of this library
  // drops the folder separators.
  if (upperCaseNames) {
    files[0].listed = "Random1.BIN";
  } else {
    files.push_back({"sub/inner.bin", "subinner.bin", randomBytes(500, 14)});
  }
  return files;
}

inline void writeBatch(const std::filesystem::path& dir, const std::vector<BatchFile>& files) {
  for (const auto& f : files) {
    std::filesystem::create_directories((dir / f.listed).parent_path());
    writeFile(dir / f.listed, f.content);
  }
}

inline void expectBatch(const std::filesystem::path& dir, const std::vector<BatchFile>& files) {
  for (const auto& f : files) {
    auto path = dir / f.received;
    ASSERT_TRUE(std::filesystem::exists(path)) << f.received;
    EXPECT_TRUE(bytesEqual(f.content, readFile(path))) << f.received;
  }
}

inline void setUpload(int ch, const std::string& port, const std::filesystem::path& dir,
                      const std::vector<BatchFile>& files) {
  ASSERT_EQ(openChannel(ch, port), "");
  XferSetParam(ch, XferUpload, kKermit);
  XferSetWorkDir(ch, dir.c_str());
  XferClearAllFiles(ch);
  for (const auto& f : files) ASSERT_EQ(XferAddFile(ch, f.listed.c_str()), 1);
}

inline void setDownload(int ch, const std::string& port, const std::filesystem::path& dir) {
  ASSERT_EQ(openChannel(ch, port), "");
  XferSetParam(ch, XferDownload, kKermit);
  XferSetWorkDir(ch, dir.c_str());
}


// The final status (1 or 6), or what it was when the time ran out.
inline int waitForEnd(int ch, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int s = GetXferStatus(ch);
    if (s == 1 || s == 6 || std::chrono::steady_clock::now() >= end) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillon::test::kermit_interop
