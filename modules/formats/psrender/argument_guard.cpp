#include "argument_guard.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <vector>

#include "platform/file.h"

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

constexpr const char* kOutputOptions[] = {"-sOutputFile=", "-dOutputFile=", "-sOUTPUTFILE="};

// One word, with the word after it for the options that take their value
// there ("-o file").
bool isUnsafe(const std::string& word, const std::string* next) {
    if (word.find("%pipe%") != std::string::npos) return true;
    for (const char* off : {"-dNOSAFER", "-sNOSAFER", "-dDELAYSAFER", "-sDELAYSAFER", "--permit-", "-dSAFER=",
                            "-sSAFER="}) {
        if (startsWith(word, off)) return true;
    }
    for (const char* output : kOutputOptions) {
        if (startsWith(word, output) && namesPipe(word.substr(std::string(output).size()))) return true;
    }
    if (word == "-o") return next && namesPipe(*next);
    if (startsWith(word, "-o")) return namesPipe(word.substr(2));
    return false;
}

// The output file a word (with the word after it) names, if any.
std::optional<std::string> outputOf(const std::string& word, const std::string* next) {
    for (const char* output : kOutputOptions) {
        if (startsWith(word, output)) return word.substr(std::string(output).size());
    }
    if (word == "-o") return next ? std::optional<std::string>(*next) : std::nullopt;
    if (startsWith(word, "-o")) return word.substr(2);
    return std::nullopt;
}

// A name the interpreter takes for one of its own devices ("%stdout",
// "%rom%...") or for its standard streams ("-").
bool isInterpreterName(const std::string& name) { return name.empty() || name == "-" || name[0] == '%'; }

bool absent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Refusal unsafe(const std::string& word) {
    return {"KORVEL:ghostscript:unsafeArgument",
            "Ghostscript argument not allowed (it would name a pipe or lift the sandbox): " + word};
}

// A job the interpreter is to run: a regular file or none at all.
std::optional<Refusal> checkInput(const std::string& name) {
    if (isInterpreterName(name) || absent(name)) return std::nullopt;
    std::string why;
    if (platform::checkOutsideFile(name, &why)) return std::nullopt;
    return Refusal{"KORVEL:ghostscript:badInputFile", "Ghostscript cannot run this file: " + why + "."};
}

// An output the interpreter would wait on when it opens it.
std::optional<Refusal> checkOutput(const std::string& name) {
    if (isInterpreterName(name)) return std::nullopt;
    struct stat st {};
    const bool found = ::stat(name.c_str(), &st) == 0;
    if (found ? !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) : errno != ELOOP) return std::nullopt;
    return Refusal{"KORVEL:ghostscript:badOutputFile",
                   "Ghostscript cannot write to " + name + ": it is a pipe, a socket or a link that loops."};
}

class Walk {
public:
    std::optional<Refusal> file(const std::string& reference, int depth, std::optional<std::string>* text);

    // GS_OPTIONS: argument files it names count against the same budget.
    std::optional<Refusal> environmentWords(const std::vector<std::string>& words) {
        auto refusal = this->words(words, 0);
        if (refusal && refusal->identifier == "KORVEL:ghostscript:unsafeArgument") {
            refusal->message += " (from the environment's GS_OPTIONS)";
        }
        return refusal;
    }

private:
    std::optional<Refusal> words(const std::vector<std::string>& words, int depth);
    std::uint64_t budget_ = kArgumentFilesLimit;
};

std::optional<Refusal> Walk::file(const std::string& reference, int depth, std::optional<std::string>* text) {
    if (depth > kMaxFileDepth) return unsafe(reference);
    const std::string path = reference.substr(1);
    if (absent(path)) return std::nullopt;  // the interpreter reports a file that is not there
    std::string why;
    std::optional<std::string> bytes = platform::readOutsideFile(path, budget_, &why);
    if (!bytes) {
        return Refusal{"KORVEL:ghostscript:badArgumentFile",
                       "Ghostscript argument file refused: " + why + " (argument files hold " +
                           std::to_string(kArgumentFilesLimit) + " bytes at most together)."};
    }
    budget_ -= bytes->size();
    if (auto refusal = words(wordsOf(*bytes), depth + 1)) return refusal;
    if (text) *text = std::move(bytes);
    return std::nullopt;
}

std::optional<Refusal> Walk::words(const std::vector<std::string>& words, int depth) {
    bool code = false;           // after "-c": PostScript up to the next option
    bool jobArguments = false;   // after "--", "-+" or "-@" and its file: that job's own arguments
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::string* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
        if (isUnsafe(word, next)) return unsafe(word);
        if (jobArguments) continue;
        if (const auto output = outputOf(word, next)) {
            if (auto refusal = checkOutput(*output)) return refusal;
        }
        if (word.size() > 1 && word[0] == '@') {
            if (auto refusal = file(word, depth, nullptr)) return refusal;
            code = false;
            continue;
        }
        if (code && word[0] != '-') continue;
        code = false;
        if (word == "-c") {
            code = true;
        } else if (word == "--" || word == "-+" || word == "-@") {
            if (next) {
                if (auto refusal = checkInput(*next)) return refusal;
            }
            jobArguments = true;
        } else if (word == "-o" || word == "-I") {
            ++i;  // the option's value
        } else if (startsWith(word, "-f") && word.size() > 2) {
            if (auto refusal = checkInput(word.substr(2))) return refusal;
        } else if (word[0] != '-') {
            if (auto refusal = checkInput(word)) return refusal;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Refusal> checkArguments(const std::string& reference, const std::string& extra, CheckedFiles* files,
                                      const char* environmentOptions) {
    Walk walk;
    CheckedFiles checked;
    if (environmentOptions) {
        if (auto refusal = walk.environmentWords(wordsOf(environmentOptions))) return refusal;
    }
    if (isUnsafe(extra, nullptr)) return unsafe(extra);
    if (auto refusal = walk.file(reference, 0, &checked.reference)) return refusal;
    if (extra.size() > 1 && extra[0] == '@') {
        if (auto refusal = walk.file(extra, 0, &checked.extra)) return refusal;
    } else if (const auto output = outputOf(extra, nullptr)) {
        if (auto refusal = checkOutput(*output)) return refusal;
    } else if (!extra.empty() && extra[0] != '-') {
        if (auto refusal = checkInput(extra)) return refusal;
    } else if (startsWith(extra, "-f") && extra.size() > 2) {
        if (auto refusal = checkInput(extra.substr(2))) return refusal;
    }
    if (files) *files = std::move(checked);
    return std::nullopt;
}

std::optional<Refusal> checkOpenedFile(const std::string& name, bool writing) {
    if (writing) return checkOutput(name);
    if (absent(name)) return std::nullopt;
    std::string why;
    if (platform::checkOutsideFile(name, &why)) return std::nullopt;
    return Refusal{"KORVEL:ghostscript:badInputFile", "Ghostscript cannot read " + name + ": " + why + "."};
}

std::optional<std::string> revisionProblem(long revision) {
    if (revision >= kMinimumRevision) return std::nullopt;
    return "GS version " + std::to_string(revision) + " is too old.";
}

}  // namespace korvel::psrender
