/*
 * Sorts a key array in place and applies every swap to a parallel order array too, so order
 * records each row's original position. quickSortList keeps pending ranges on an explicit stack
 * instead of recursing. textRanks turns texts into integer ranks that can serve as keys.
 */
#include "mac/quick_sort.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace ferry::mac {

namespace {

// One partition step on lo..hi (lo < hi); returns the pivot's final place j.
long partition(std::vector<std::int64_t>& keys, std::vector<std::size_t>& order, long lo, long hi) {
    auto swapRows = [&](long a, long b) {
        std::swap(keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)]);
        std::swap(order[static_cast<std::size_t>(a)], order[static_cast<std::size_t>(b)]);
    };
    auto key = [&](long i) { return keys[static_cast<std::size_t>(i)]; };

    // The chosen pivot is moved to lo, and its key k is compared from there.
    swapRows(lo, choosePivot(lo, hi));
    const std::int64_t k = key(lo);
    long i = lo + 1;
    long j = hi;
    // Keys equal to the pivot stay on the left. When the scans cross, j is the last index whose
    // key is at most k, so swapping the pivot there places it between the two parts.
    while (i <= j) {
        while (i <= hi && key(i) <= k)
            ++i;
        while (j >= lo && key(j) > k)
            --j;
        if (i < j)
            swapRows(i, j);
    }
    swapRows(lo, j);
    return j;
}

} // namespace

void quickSortList(std::vector<std::int64_t>& keys, std::vector<std::size_t>& order, long lo, long hi) {
    // The two sub-ranges of a step never overlap, so working them in any order gives the result the
    // recursive form gives.
    std::vector<std::pair<long, long>> pending{{lo, hi}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (a >= b)
            continue;
        const long j = partition(keys, order, a, b);
        pending.emplace_back(a, j - 1);
        pending.emplace_back(j + 1, b);
    }
}

std::vector<std::int64_t>
textRanks(const std::vector<std::u16string_view>& texts,
          const std::function<int(std::u16string_view, std::u16string_view)>& compare) {
    // Texts equal under compare share a rank, and ranks leave no gaps: texts b, a, b get ranks 1,
    // 0, 1.
    std::vector<std::size_t> byText(texts.size());
    std::iota(byText.begin(), byText.end(), std::size_t{0});
    std::sort(byText.begin(), byText.end(),
              [&](std::size_t a, std::size_t b) { return compare(texts[a], texts[b]) < 0; });
    std::vector<std::int64_t> ranks(texts.size());
    std::int64_t rank = 0;
    for (std::size_t i = 0; i < byText.size(); ++i) {
        if (i > 0 && compare(texts[byText[i - 1]], texts[byText[i]]) != 0)
            ++rank;
        ranks[byText[i]] = rank;
    }
    return ranks;
}

} // namespace ferry::mac
