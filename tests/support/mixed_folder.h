// The folders of mixed files the reliability tests work on: every size that takes another path through
// the code (a tiny file, part of a chunk, several chunks, several stream blocks on two workers).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ferry::test {

using Tree = std::map<std::string, std::string>; // relative path -> content

// Writes each file of `sizes` below `root` with `write(path, content)`, its content from `random(n)`
// (size 1 gets "A"), and returns what was written.
inline Tree makeTree(const std::string& root, const std::vector<std::pair<std::string, std::size_t>>& sizes,
                     const std::function<void(const std::string&, const std::string&)>& write,
                     const std::function<std::string(std::size_t)>& random) {
    Tree t;
    for (const auto& [rel, size] : sizes) {
        std::string content = size == 1 ? std::string("A") : random(size);
        write(root + "/" + rel, content);
        t[rel] = std::move(content);
    }
    return t;
}

} // namespace ferry::test
