// The tool's reading of the library's texts: each form the engine writes
// (spelled out here, so that a changed constant shows), and the texts
// beside them that must not be taken for one.
#include <gtest/gtest.h>

#include "quillon/feedback_texts.h"

namespace {

using quillon::texts::Kind;
using quillon::texts::kindOf;

TEST(FeedbackTexts, EachFormTheLibraryWritesIsKnownAndItsNeighboursAreNot) {
  struct Case {
    const char* text;
    Kind kind;
  };
  const Case cases[] = {
      {"Can not create file /home/u/in/.quillon-a1/report.txt", Kind::fileNotCreated},
      {"Can not create file REPORT.TXT", Kind::fileNotCreated},  // Kermit: the name as it came
      {"Can not write file /home/u/in/.quillon-a1/report.txt", Kind::fileNotWritten},
      {"Can not write to file /home/u/in/.quillon-a1/report.txt; the transfer is stopped.", Kind::fileNotWritten},
      {"There is no modem installed on your PC.", Kind::noModem},
      {"", Kind::other},
      {"Can not read file /home/u/out/report.txt", Kind::other},
      {"Can not open file report.txt", Kind::other},
      {"Can not open port pts/7", Kind::other},
      {"Can not create", Kind::other},
      {"Can not write file", Kind::other},  // no path: not the library's form
      {"can not write file x", Kind::other},
      {"The file (Can not write file x) does not exist.", Kind::other},
      {"There is no modem installed on your PC", Kind::other},
  };
  for (const Case& c : cases) EXPECT_EQ(kindOf(c.text), c.kind) << c.text;
}

}  // namespace
