// The file table's sort: one in-place quicksort over rows lo..hi, the middle row as pivot, rows with a
// key no greater than the pivot's to its left. Rows with equal keys end up in the order this procedure
// leaves them, so the order is the same wherever the program runs.
//
// The keys are integers: sizes and dates as they are, texts as their rank among the distinct texts of
// the column (textRanks), so a comparison costs no more than an integer compare however many rows share
// a key. Sub-ranges are worked from a list instead of by recursion, so no key distribution can exhaust
// the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::mac {

// Sorts rows lo..hi of `keys` ascending, applying every swap to `order` as well.
void quickSortList(std::vector<std::int64_t>& keys, std::vector<std::size_t>& order, long lo, long hi);

// choosePivotWith:andWith: -- (lo + hi) / 2 with signed integer division.
inline long choosePivot(long lo, long hi) {
    return (lo + hi) / 2;
}

// Row i swapped with row count-1-i for i < count / 2.
template <class T> void reverseRows(std::vector<T>& rows) {
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n / 2; ++i)
        std::swap(rows[i], rows[n - 1 - i]);
}

// The rank of each text among the distinct texts (0 for the smallest), by a comparison that returns
// negative, zero or positive; texts the comparison finds equal share a rank.
std::vector<std::int64_t>
textRanks(const std::vector<std::u16string_view>& texts,
          const std::function<int(std::u16string_view, std::u16string_view)>& compare);

} // namespace ferry::mac
