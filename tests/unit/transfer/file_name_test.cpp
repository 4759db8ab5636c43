#include "pkg/transfer/file_name.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tarn::transfer {
namespace {

TEST(FileNameTest, LastSegmentOfThePathCutThroughTheFirstGranaryMark) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/dl/granary_yolov6l_qcs8550.zip", "yolov6l_qcs8550.zip"},
      {"https://h/dl/my_granary_v2.bin", "v2.bin"},
      {"https://h/dl/plain.bin", "plain.bin"},
      // The query and the fragment are not part of the path, whatever they hold.
      {"https://h/dl/granary_a.zip?sig=x/y&t=granary_1", "a.zip"},
      {"https://h/dl/granary_a.zip?sig=1#f", "a.zip"},
      {"https://h/dl/x?n=/../.hidden", "x"},
      {"https://h/dl/a.zip#/../.b", "a.zip"},
      {"https://h/dl/?granary_x", ""},
      {"https://h/dl/granary_granary_x", "granary_x"},
      {"https://h/dl/", ""},
      {"no-slash", "no-slash"},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(FileName(LastSegment(url)), want) << url;
  }
  // The names a download keeps beside its target; the last is the longest.
  EXPECT_EQ(PartialName("m.zip"), ".m.zip.tarn-partial");
  EXPECT_EQ(SidecarName("m.zip"), ".m.zip.tarn-partial.meta");
  EXPECT_EQ(SidecarTempName("m.zip"), ".m.zip.tarn-partial.meta.tmp");
}

}  // namespace
}  // namespace tarn::transfer
