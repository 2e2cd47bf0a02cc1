// The paging loop shared by the three SDK list calls.
#ifndef VESTRA_CATALOGUE_PAGEREADER_H_
#define VESTRA_CATALOGUE_PAGEREADER_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "sdk/ISMSSDK.h"

namespace vestra {

// Records per page: the size of every page array and of every request.
constexpr int32_t kPageSize = 400;

// Pages read per list at most (4,000,000 records), so that an SDK that never
// serves an empty page cannot keep the call running forever.
constexpr int32_t kMaxPages = 10000;

enum class ListEnd {
  kComplete,  // an empty page (or, when page numbers are compared, a page
              // served under another number) ended the list
  kFailed,    // the SDK call failed, the page array could not be allocated,
              // the record count lay outside 0..kPageSize, or maxPages pages
              // were read without reaching the end
};

enum class PageNumbers { kCompared, kIgnored };

// Reads pages 1, 2, ... For each page: allocates kPageSize records, each a copy
// of `blank` (without throwing), calls fetch(&request, &result, records), hands
// each of the first result.iCount records, in order, to take(record), then
// calls finishPage() before the next page is fetched. The array lives for that
// page only and is released on every way out; take and finishPage may throw.
// Records of a page that ends or fails the list are not taken.
template <typename Record, typename Fetch, typename Take, typename FinishPage>
ListEnd ReadAllPages(const Record& blank, PageNumbers pageNumbers, int32_t maxPages, Fetch fetch,
                     Take take, FinishPage finishPage) {
  for (int32_t pageNo = 1; pageNo <= maxPages; ++pageNo) {
    PageRequest request{pageNo, kPageSize, 0};
    PageResult result{1, kPageSize, 0, 0, -1};
    std::unique_ptr<Record[]> records(new (std::nothrow) Record[kPageSize]);
    if (records == nullptr) return ListEnd::kFailed;
    std::fill(records.get(), records.get() + kPageSize, blank);

    if (fetch(&request, &result, records.get()) != 0) return ListEnd::kFailed;
    if (result.iCount < 0 || result.iCount > kPageSize) return ListEnd::kFailed;
    if (result.iCount == 0) return ListEnd::kComplete;
    if (pageNumbers == PageNumbers::kCompared && result.iPageNo != pageNo) {
      return ListEnd::kComplete;
    }
    for (int32_t i = 0; i < result.iCount; ++i) take(static_cast<const Record&>(records[i]));
    finishPage();
  }
  return ListEnd::kFailed;
}

template <typename Record, typename Fetch, typename Take>
ListEnd ReadAllPages(const Record& blank, PageNumbers pageNumbers, int32_t maxPages, Fetch fetch,
                     Take take) {
  return ReadAllPages(blank, pageNumbers, maxPages, fetch, take, [] {});
}

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_PAGEREADER_H_
