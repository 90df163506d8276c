#include "argument_guard.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvel::psrender {

namespace {

// The interpreter nests argument files to this depth at most.
constexpr int kMaxFileDepth = 10;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// An argument file's words, split at white space, quotes removed.
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

bool namesPipe(const std::string& value) { return !value.empty() && value[0] == '|'; }

// One word, with the word after it for the options that take their value
// there ("-o file").
bool isUnsafe(const std::string& word, const std::string* next) {
    if (word.find("%pipe%") != std::string::npos) return true;
    for (const char* off : {"-dNOSAFER", "-sNOSAFER", "-dDELAYSAFER", "-sDELAYSAFER", "--permit-", "-dSAFER=",
                            "-sSAFER="}) {
        if (startsWith(word, off)) return true;
    }
    for (const char* output : {"-sOutputFile=", "-dOutputFile=", "-sOUTPUTFILE="}) {
        if (startsWith(word, output) && namesPipe(word.substr(std::string(output).size()))) return true;
    }
    if (word == "-o") return next && namesPipe(*next);
    if (startsWith(word, "-o")) return namesPipe(word.substr(2));
    return false;
}

std::optional<std::string> checkWords(const std::vector<std::string>& words, int depth);

std::optional<std::string> checkFile(const std::string& reference, int depth) {
    if (depth > kMaxFileDepth) return reference;
    std::ifstream in(reference.substr(1), std::ios::binary);
    if (!in) return std::nullopt;  // the interpreter reports a file it cannot read
    std::ostringstream text;
    text << in.rdbuf();
    return checkWords(wordsOf(text.str()), depth + 1);
}

std::optional<std::string> checkWords(const std::vector<std::string>& words, int depth) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
        if (isUnsafe(words[i], next)) return words[i];
        if (words[i].size() > 1 && words[i][0] == '@') {
            if (auto bad = checkFile(words[i], depth)) return bad;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unsafeArgument(const std::string& reference, const std::string& extra) {
    if (isUnsafe(extra, nullptr)) return extra;
    if (auto bad = checkFile(reference, 0)) return bad;
    if (extra.size() > 1 && extra[0] == '@') return checkFile(extra, 0);
    return std::nullopt;
}

std::optional<std::string> revisionProblem(long revision) {
    if (revision >= kMinimumRevision) return std::nullopt;
    return "GS version " + std::to_string(revision) + " is too old.";
}

}  // namespace korvel::psrender
