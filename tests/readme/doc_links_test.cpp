// The front page and the pages of docs/ link to one another by relative
// paths and heading anchors; a page renamed or a heading reworded leaves a
// link that leads nowhere, which no reader of one page notices.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const fs::path& source() {
    static const fs::path root = korvel::test::sourceDir();
    return root;
}

std::vector<fs::path> pages() {
    std::vector<fs::path> found = {source() / "README.md"};
    for (const auto& entry : fs::directory_iterator(source() / "docs"))
        if (entry.path().extension() == ".md") found.push_back(entry.path());
    return found;
}

// A heading's anchor as the usual Markdown renderers make it: lower case,
// punctuation other than '-' and '_' dropped, spaces as '-', and a repeated
// anchor numbered from 1.
std::string anchorOf(const std::string& heading) {
    std::string anchor;
    for (const unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80) anchor += char(std::tolower(c));
        else if (c == ' ') anchor += '-';
    }
    return anchor;
}

std::set<std::string> anchorsIn(const fs::path& page) {
    std::istringstream text(korvel::test::readFile(page));
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    for (std::string line; std::getline(text, line);) {
        const size_t hashes = line.find_first_not_of('#');
        if (hashes == 0 || hashes == std::string::npos || hashes > 6 || line[hashes] != ' ') continue;
        const std::string anchor = anchorOf(line.substr(hashes + 1));
        const int repeat = seen[anchor]++;
        anchors.insert(repeat ? anchor + "-" + std::to_string(repeat) : anchor);
    }
    return anchors;
}

struct Link {
    fs::path page;
    std::string target;
};

std::vector<Link> relativeLinks() {
    const std::regex link(R"(\]\(([^)\s]+)\))");
    std::vector<Link> links;
    for (const fs::path& page : pages()) {
        const std::string text = korvel::test::readFile(page);
        for (std::sregex_iterator m(text.begin(), text.end(), link), end; m != end; ++m) {
            const std::string target = (*m)[1];
            if (target.find("://") == std::string::npos && target.rfind("mailto:", 0) != 0)
                links.push_back({page, target});
        }
    }
    return links;
}

}  // namespace

TEST(DocumentLinks, EveryRelativeLinkLeadsToAPageAndItsHeading) {
    const std::vector<Link> links = relativeLinks();
    // The pages link to each other a good deal; finding none means the
    // search broke, not that every link is sound.
    ASSERT_GT(links.size(), 20u);
    for (const Link& link : links) {
        const size_t hash = link.target.find('#');
        const std::string file = link.target.substr(0, hash);
        const fs::path target = file.empty() ? link.page : link.page.parent_path() / file;
        const std::string where = fs::relative(link.page, source()).string() + " -> " + link.target;
        if (!fs::exists(target)) {
            ADD_FAILURE() << where << ": no such file";
            continue;
        }
        if (hash != std::string::npos && !anchorsIn(target).count(link.target.substr(hash + 1)))
            ADD_FAILURE() << where << ": no such heading";
    }
}

TEST(DocumentLinks, TheFrontPageLeadsToEveryPage) {
    std::set<std::string> linked;
    for (const Link& link : relativeLinks())
        if (link.page == source() / "README.md") linked.insert(link.target.substr(0, link.target.find('#')));
    for (const fs::path& page : pages()) {
        if (page.parent_path() != source() / "docs") continue;
        EXPECT_TRUE(linked.count("docs/" + page.filename().string())) << page.filename() << " is not linked from README.md";
    }
}
