// sccbridge's gateway: the command and its arguments read into a record,
// then run against the provider connection.
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <strings.h>
#include <vector>

#include "connection.h"
#include "module_entry.h"
#include "libkep.h"

namespace korvel::scc {
namespace {

constexpr const char* kNoWindow = "Invalid or empty Window handle specified.";
// Reported by STATUS in place of a provider's word when the folder's project could not be opened.
constexpr std::uint32_t kStatusUnavailable = 0x9000;

// Letter case does not matter, so "checkout" and "CHECKOUT" are one command. A null text matches
// nothing.
bool named(const char* text, const char* word) { return text && ::strcasecmp(text, word) == 0; }

// The window a call names: the system's foreground window. This platform has
// no window system here, so one fixed token stands for it; the provider
// only passes it on to its own dialogs.
SccWindow foregroundWindow() {
    // Only its address is used: static storage keeps it the same for the whole process and not
    // null, which is what requireWindow tests.
    static char token;
    return &token;
}

// Whether the environment runs with Java, Swing and its Java toolkit; the
// services library is found where the environment's libraries are.
bool javaAvailable() {
    using Query = bool (*)();
    // Opened at the first call only, and a failure is remembered as well: if the library is not
    // found then, later calls answer false without trying again.
    static void* services = ::dlopen("libovservices.dll", RTLD_NOW);
    if (!services) return false;
    // All three must be found and answer true; a missing symbol counts as a no.
    for (const char* name : {"svJavaUseJVM", "svJavaUseSwing", "svJavaUseOVT"}) {
        auto query = reinterpret_cast<Query>(::dlsym(services, name));
        if (!query || !query()) return false;
    }
    return true;
}

// A new text of the array library, or null when the array is not text.
char* newText(const krArray* a) { return a && krIsChar(a) ? krArrayToString(a) : nullptr; }

bool nonEmptyText(const krArray* a) { return a && krIsChar(a) && !krIsEmpty(a); }

// newText of a text the provider is handed; one it cannot take whole raises
// `refusal` instead.
char* providerBoundText(SccCommandArgs* record, const krArray* a, const char* refusal) {
    // An array that is not text passes this test and comes back as null from newText, so callers
    // have to test the result too.
    if (!providerCanTake(a)) raiseRevisionControlError(record, refusal);
    return newText(a);
}

// Anything without a number in it counts as 0, so an option such as Quiet given a text is off.
// Emptiness is tested first because krGetScalar needs an element to read.
double scalarOf(const krArray* a) { return a && !krIsEmpty(a) && (krIsNumeric(a) || krIsLogical(a)) ? krGetScalar(a) : 0; }

// Option names typed by the user end up in these texts, and "%s" keeps a percent sign in them from
// being read as a format.
void warnText(const std::string& text) { kepWarnMsgTxt("%s", text.c_str()); }

// The number passed by the caller is not read; that one was given is enough to select the window.
void takeWindow(SccCommandArgs* record) { record->window = foregroundWindow(); }

// Expects a zeroed record and fills it by position: command, then files or a window, then a
// window, then option pairs. New texts are stored in the record as they are made, so that an error
// raised later frees them.
void parseCommandArgs(int nrhs, const krArray* prhs[], SccCommandArgs* record) {
    if (nrhs == 0) raiseRevisionControlError(record, "Invalid command, try help sccbridge.kvs.");
    constexpr const char* kInvalidCommand = "Invalid command specified to perform a version control action.";
    if (!nonEmptyText(prhs[0]) || !(record->command = providerBoundText(record, prhs[0], kInvalidCommand)))
        raiseRevisionControlError(record, kInvalidCommand);

    // An empty second argument is skipped and leaves no files; commands that need some refuse
    // later, in requireFiles.
    if (nrhs >= 2 && !krIsEmpty(prhs[1])) {
        const krArray* second = prhs[1];
        if (krIsChar(second)) {
            record->files = static_cast<char**>(krCalloc(1, sizeof(char*)));
            // Counted before the entry is filled: it is null from krCalloc until then, so an error
            // raised in between finds a consistent list.
            record->fileCount = 1;
            const std::string badName = providerErrorText(kInvalidFileName);
            if (!(record->files[0] = providerBoundText(record, second, badName.c_str())))
                raiseRevisionControlError(record, kOutOfMemory);
        } else if (krIsCell(second)) {
            const std::size_t count = krGetNumberOfElements(second);
            const std::string badName = providerErrorText(kInvalidFileName);
            record->files = static_cast<char**>(krCalloc(count, sizeof(char*)));
            for (std::size_t i = 0; i < count; ++i) {
                // Grows with the loop, so an error at the third name frees two texts and one null
                // entry and does not look at the rest.
                record->fileCount = std::int32_t(i + 1);
                if (!(record->files[i] = providerBoundText(record, krGetCell_730(second, i), badName.c_str())))
                    raiseRevisionControlError(record, kOutOfMemory);
            }
        } else if (krIsNumeric(second)) {
            takeWindow(record);
        } else {
            raiseRevisionControlError(record,
                                      "Invalid data type for the second argument. Must be a cell array or a window handle.");
        }
    }
    if (nrhs >= 3) {
        if (!krIsNumeric(prhs[2]) || krIsEmpty(prhs[2]))
            raiseRevisionControlError(record, "Invalid data type for the third argument. Must be a window handle.");
        // A file command needs this argument, since the second one is then taken up by the file
        // names.
        takeWindow(record);
    }
    if (nrhs < 4) return;
    // Option pairs from the fourth argument on (counted from 1).
    for (int k = 4; k <= nrhs; k += 2) {
        // With k at 4 the name is prhs[3] and its value prhs[4], the fourth and fifth arguments.
        const krArray* nameArray = prhs[k - 1];
        // Moving on goes two places ahead, so the value belonging to a bad name is skipped with
        // it.
        if (!nonEmptyText(nameArray)) {
            warnText("Input " + std::to_string(k) + " is not a valid option name");
            continue;
        }
        char* name = newText(nameArray);
        const std::string optionName = name ? name : "";
        krFree(name);
        // A name in the last place has no value after it, and reading prhs[k] would go past the
        // end.
        if (k == nrhs) {
            warnText("No value supplied with option \"" + optionName + "\".");
            continue;
        }
        const krArray* value = prhs[k];
        // A Comment whose value is empty or not text does not match here and ends in the
        // invalid-argument warning below.
        if (named(optionName.c_str(), "Comment") && nonEmptyText(value)) {
            krFree(record->comment);
            if (!(record->comment = providerBoundText(record, value, kUntakeableText)))
                raiseRevisionControlError(record, kOutOfMemory);
        } else if (named(optionName.c_str(), "Frame")) {
            // Borrowed from the caller and not copied, so freeCommandArgs leaves it alone.
            record->frame = value;
        } else if (named(optionName.c_str(), "KeepCheckOut")) {
            record->keepCheckedOut = scalarOf(value) != 0;
        } else if (named(optionName.c_str(), "Quiet") || named(optionName.c_str(), "Quite")) {
            // Both spellings are accepted and set the same flag.
            record->quiet = scalarOf(value) != 0;
        } else {
            warnText("Invalid argument " + optionName);
        }
    }
    // Decided after the loop, because Quiet may come later in the list than Comment. Without Quiet
    // the comment is asked for in the dialog, so one given here is dropped with a warning.
    if (!record->quiet && record->comment) {
        warnText("Comments and KeepCheckout flags ignored in prompt mode.");
        krFree(record->comment);
        record->comment = nullptr;
        record->keepCheckedOut = 0;
    }
}

// The files as an n-by-1 cell array of texts.
krArray* filesCell(SccCommandArgs* record) {
    krArray* cell = krCreateCellMatrix_730(std::size_t(record->fileCount), 1);
    if (!cell) raiseRevisionControlError(record, kOutOfMemory);
    for (std::int32_t i = 0; i < record->fileCount; ++i) {
        krArray* text = krCreateString(record->files[i]);
        if (!text) {
            krDestroyArray(cell);
            raiseRevisionControlError(record, kOutOfMemory);
        }
        // From here the text belongs to the cell, which is why a later failure destroys the cell
        // alone.
        krSetCell_730(cell, std::size_t(i), text);
    }
    return cell;
}

// Asks the user through the environment's dialog; true to go ahead. The
// dialog may set the comment and the keep-checked-out flag.
bool runCommandDialog(SccCommandArgs* record, std::int32_t capabilities) {
    std::vector<krArray*> inputs;
    krArray* results[2] = {nullptr, nullptr};
    // Needed before each way out once arrays exist, as raising does not return. The result
    // pointers are not reset, so it may run only once per call.
    auto release = [&] {
        for (krArray* a : inputs) krDestroyArray(a);
        for (krArray* a : results)
            if (a) krDestroyArray(a);
        inputs.clear();
    };
    // Takes each new array as soon as it is made; a null means creation failed, and the arrays
    // gathered so far go before the error is raised.
    auto add = [&](krArray* a) {
        if (!a) {
            release();
            raiseRevisionControlError(record, kOutOfMemory);
        }
        inputs.push_back(a);
    };
    // Comes first because filesCell may raise by itself, and at this point there is nothing else
    // to release.
    add(filesCell(record));
    add(krCreateString(record->command));
    add(krCreateDoubleScalar(double(capabilities)));
    // Copied because release destroys the inputs, while the frame still belongs to the caller.
    // Without a frame the dialog gets three arguments instead of four.
    if (record->frame) add(krCreateDeepCopy(record->frame));

    kepSetTrapFlag(1);
    if (kepCallKorvel(2, results, int(inputs.size()), inputs.data(), "showSccDialog") != 0) {
        release();
        raiseRevisionControlError(record, "Source control provider is not installed properly.");
    }
    // A missing, empty or non-numeric answer counts as a refusal, so the command goes ahead only
    // on a clear yes.
    const bool goAhead = results[0] && !krIsEmpty(results[0]) && scalarOf(results[0]) != 0;
    const krArray* options = results[1];
    if (goAhead && options && !krIsEmpty(options) &&
        (krGetClassID(options) == krSTRUCT_CLASS || krGetClassID(options) == krOBJECT_CLASS)) {
        const krArray* comment = krGetField_730(options, 0, "Comment");
        if (comment && !krIsEmpty(comment)) {
            // The test has to come before newText, and the arrays have to go before the raise.
            if (!providerCanTake(comment)) {
                release();
                raiseRevisionControlError(record, kUntakeableText);
            }
            // A comment that is not text gives null and leaves the record's own in place. The new
            // text is made before the old one is freed.
            if (char* text = newText(comment)) {
                krFree(record->comment);
                record->comment = text;
            }
        }
        const krArray* keep = krGetField_730(options, 0, "KeepCheckout");
        // Only a logical value changes the flag; a number or a text leaves it as it was.
        if (keep && !krIsEmpty(keep) && krIsLogical(keep)) record->keepCheckedOut = krGetScalar(keep) != 0;
    }
    // Comes after the last use of options, comment and keep, which all point into the results.
    release();
    return goAhead;
}

void setLogical(int nlhs, krArray* plhs[], bool value) {
    // With no output asked for, plhs is left untouched.
    if (nlhs > 0) plhs[0] = krCreateLogicalScalar(value);
}

void requireWindow(SccCommandArgs* record) {
    // Only a numeric second or a third argument sets the window, so this fails for a call that
    // gave neither.
    if (!record->window) raiseRevisionControlError(record, kNoWindow);
}

void requireFiles(SccCommandArgs* record) {
    if (record->fileCount == 0)
        raiseRevisionControlError(record,
                                  std::string("No files specified for version control command ") + record->command);
}

// Only adds const for the provider's signatures; the list and its texts still belong to the
// record.
const char** fileList(SccCommandArgs* record) { return const_cast<const char**>(record->files); }

// A provider result: negative codes raise their text.
std::int32_t checked(SccCommandArgs* record, std::int32_t r) {
    // Zero and positive codes pass through, because callers compare some of them, such as
    // kNotChanged.
    if (r < 0) raiseProviderError(record, r);
    return r;
}

// One of the file commands, once the project is open; its outcome.
bool runFileCommand(SccCommandArgs* record, ProviderConnection& connection) {
    const auto& p = connection.provider();
    void* const context = connection.context();
    SccWindow const window = record->window;
    const std::int32_t count = record->fileCount;
    // Needs at least one file, which requireFiles has made sure of before this is called.
    const char* const first = record->files[0];
    const char* const command = record->command;
    const bool withDialog = named(command, "ADD") || named(command, "CHECKOUT") || named(command, "CHECKIN") ||
                            named(command, "GET") || named(command, "UNCHECKOUT") || named(command, "REMOVE");
    // With Quiet set the dialog is skipped. A refusal answers false before the provider has been
    // asked to do anything.
    if (withDialog && !record->quiet && !runCommandDialog(record, connection.capabilities())) return false;
    // The dialog may have changed the flag.
    const std::int32_t keep = record->keepCheckedOut ? kKeepCheckedOut : 0;

    if (named(command, "ADD")) {
        // SccAdd takes one option word per file, so the flag is repeated: three files give three
        // equal entries. SccCheckin takes a single word for all files.
        std::vector<std::int32_t> options(std::size_t(count), keep);
        checked(record, p.SccAdd(context, window, count, fileList(record), record->comment, options.data(), nullptr));
        return true;
    }
    if (named(command, "CHECKOUT")) {
        checked(record, p.SccCheckout(context, window, count, fileList(record), record->comment, 0, nullptr));
        return true;
    }
    if (named(command, "CHECKIN")) {
        checked(record, p.SccCheckin(context, window, count, fileList(record), record->comment, keep, nullptr));
        return true;
    }
    if (named(command, "GET")) {
        checked(record, p.SccGet(context, window, count, fileList(record), 0, nullptr));
        return true;
    }
    if (named(command, "UNCHECKOUT")) {
        checked(record, p.SccUncheckout(context, window, count, fileList(record), 0, nullptr));
        return true;
    }
    if (named(command, "REMOVE")) {
        checked(record, p.SccRemove(context, window, count, fileList(record), record->comment, 0, nullptr));
        // A successful REMOVE answers false, unlike the five commands above it.
        return false;
    }
    if (named(command, "SHOWDIFF")) {
        const std::int32_t r = p.SccDiff(context, window, first, kDiffQuickCompare, nullptr);
        // The quick compare decides whether the difference is shown at all; for an identical file
        // the user gets a message instead.
        if (r == kFileDiffers) checked(record, p.SccDiff(context, window, first, kDiffShow, nullptr));
        else if (r == kOk)
            raiseRevisionControlError(record, "The file is identical to latest version under source control.");
        return false;
    }
    // Compares without showing anything, so it can be used as a plain question about the first
    // file.
    if (named(command, "ISDIFF")) return p.SccDiff(context, window, first, kDiffQuickCompare, nullptr) == kFileDiffers;
    if (named(command, "HISTORY"))
        return checked(record, p.SccHistory(context, window, count, fileList(record), 0, nullptr)) == kNotChanged;
    if (named(command, "PROPERTIES"))
        return checked(record, p.SccProperties(context, window, first)) == kNotChanged;
    // runCommand sends every command it does not know to this function, so a mistyped one is
    // reported only after the provider is loaded and a project is open.
    warnText(std::string("Not a valid command: ") + command);
    return false;
}

const korvel::ModuleErrors kEntryErrors{"KORVEL:sccbridge:outOfMemory", "KORVEL:sccbridge:internalError"};

void unloadAtExit() {
    // The hook runs outside the gateway's own entry, so it needs a guard of its own for what
    // unloadProvider may raise.
    korvel::guardModuleEntry(kEntryErrors, [] { ProviderConnection::instance().unloadProvider(); });
}

void runCommand(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[], SccCommandArgs* record) {
    ProviderConnection& connection = ProviderConnection::instance();
    // Has to come first: everything below relies on a command text that is not null.
    parseCommandArgs(nrhs, prhs, record);
    // Registered before any branch below can load a provider, so a loaded one has its exit hook in
    // place.
    if (!connection.loaded()) kepAtExit(unloadAtExit);
    verbose("sccbridge: %s\n", record->command);
    const char* const command = record->command;

    if (named(command, "ALL_SYSTEMS")) {
        // Reads the registry only; no provider is loaded for this list.
        const std::vector<std::string> names = readInstalledProviders(countInstalledProviders());
        krArray* cell = krCreateCellMatrix_730(names.size(), 1);
        if (!cell) raiseRevisionControlError(record, kOutOfMemory);
        for (std::size_t i = 0; i < names.size(); ++i) {
            krArray* name = krCreateString(names[i].c_str());
            if (!name) {
                krDestroyArray(cell);
                raiseRevisionControlError(record, kOutOfMemory);
            }
            krSetCell_730(cell, i, name);
        }
        plhs[0] = cell;
    } else if (named(command, "CAPABILITY")) {
        connection.ensureProvider(record);
        plhs[0] = krCreateDoubleScalar(double(connection.capabilities()));
    } else if (named(command, "RUNSCC")) {
        requireWindow(record);
        connection.ensureProvider(record);
        connection.provider().SccRunScc(connection.context(), record->window, 0, nullptr);
    } else if (named(command, "REGISTER")) {
        requireWindow(record);
        // The directory comes as the second argument and is held as the first file, so the window
        // has to be the third.
        if (record->fileCount == 0) raiseRevisionControlError(record, "No directory name supplied");
        connection.ensureProvider(record);
        const std::int32_t r = connection.promptAndOpenProject(record, record->files[0], record->window);
        // Cancelling is the user's choice and not an error: the command ends normally and answers
        // false, as it also does on success.
        if (r == kCancelled) {
            verbose("sccbridge:  SCC_I_OPERATIONCANCELED\n");
        } else if (r != kOk) {
            verbose("sccbridge: %s\n", std::to_string(r).c_str());
            raiseProviderError(record, r);
        }
        setLogical(nlhs, plhs, false);
    } else if (named(command, "UNLOAD")) {
        connection.unloadProvider();
    } else if (named(command, "STATUS")) {
        requireFiles(record);
        requireWindow(record);
        connection.ensureProvider(record);
        // Starts at zero, so a word the provider does not write reads as SCC_STATUS_NOTCONTROLLED.
        std::vector<std::int32_t> words(std::size_t(record->fileCount), 0);
        const std::int32_t r = connection.openProjFromSavedInfo(record, record->window);
        // STATUS does not prompt for a project, unlike the file commands. When none is saved (-1)
        // or opening fails, each file gets kStatusUnavailable.
        if (r >= 0) {
            connection.provider().SccQueryInfo(connection.context(), record->fileCount, fileList(record),
                                               words.data());
            verbose("sccbridge: fileStatus\n");
            for (std::int32_t i = 0; i < record->fileCount; ++i)
                verbose("  %s  :  %s\n", record->files[i], statusText(words[std::size_t(i)]).c_str());
        } else {
            for (std::int32_t i = 0; i < record->fileCount; ++i) {
                words[std::size_t(i)] = std::int32_t(kStatusUnavailable);
                verbose("sccbridge:  openProjFromSavedInfo failed (%s, %s)\n", record->files[i],
                        std::to_string(r).c_str());
            }
        }
        krArray* out = krCreateNumericMatrix_730(1, words.size(), krUINT32_CLASS, krREAL);
        if (!out) raiseRevisionControlError(record, kOutOfMemory);
        auto* data = static_cast<std::uint32_t*>(krGetData(out));
        // The bits are kept and only the type changes, so a word of -1 comes out as 4294967295.
        for (std::size_t i = 0; i < words.size(); ++i) data[i] = std::uint32_t(words[i]);
        plhs[0] = out;
    } else if (named(command, "VERBOSE_ON")) {
        setVerbose(true);
        kepPrintf("sccbridge: Verbose mode on\n");
    } else if (named(command, "VERBOSE_OFF")) {
        kepPrintf("sccbridge: Verbose mode off\n");
        setVerbose(false);
    } else if (named(command, "SET_DLL")) {
        // Comes first because ensureProvider keeps a loaded provider, and the new path would
        // otherwise have no effect.
        connection.unloadProvider();
        // A copy apart from the record's files, so it is freed separately below.
        char* path =
            nrhs >= 2 && nonEmptyText(prhs[1]) ? providerBoundText(record, prhs[1], kUntakeableText) : nullptr;
        if (path && *path) {
            connection.setExplicitPath(std::string(path));
            kepPrintf("sccbridge: Using DLL \"%s\"\n", path);
        } else {
            // With no path given the explicit one is forgotten, and the next load goes back to the
            // configured provider.
            connection.setExplicitPath(std::nullopt);
            kepPrintf("sccbridge: Clearing Debug DLL name\n");
        }
        krFree(path);
    } else {
        requireFiles(record);
        requireWindow(record);
        connection.ensureProvider(record);
        // Anything but kOk leads to the prompt, both -1 for nothing saved and a provider's code.
        // The prompt passes its choice to savesccprj, so that later calls can open the folder
        // without asking.
        if (connection.openProjFromSavedInfo(record, record->window) != kOk) {
            verbose("sccbridge:  openProjFromSavedInfo failed (%s)\n", record->files[0]);
            const std::int32_t r = connection.promptAndOpenProject(record, record->files[0], record->window);
            if (r == kCancelled) {
                // Leaves without running the command; the module entry still frees the record
                // afterwards.
                setLogical(nlhs, plhs, false);
                return;
            }
            if (r != kOk) {
                verbose("sccbridge:  promptAndOpenProject failed (%s)\n", record->files[0]);
                raiseProviderError(record, r);
            }
        }
        // Reached only with the folder's project open, either from saved information or through
        // the prompt.
        setLogical(nlhs, plhs, runFileCommand(record, connection));
    }
}

}  // namespace
}  // namespace korvel::scc

KORVEL_MODULE_ENTRY(korvel::scc::kEntryErrors)(int nlhs, krArray* plhs[], int nrhs, const krArray* prhs[]) {
    using namespace korvel::scc;
    // Tested before the record exists, so this error has nothing to free.
    if (!javaAvailable())
        kepErrMsgIdAndTxt(kErrorId, "%s", "Could not perform the requested operation. Java not available.");
    // Zeroed memory is what the parser and freeCommandArgs count on: null texts, no files, no
    // window and both flags off.
    auto* record = static_cast<SccCommandArgs*>(krCalloc(1, sizeof(SccCommandArgs)));
    runCommand(nlhs, plhs, nrhs, prhs, record);
    // Frees the texts inside the record but not the record, so krFree has to follow and not come
    // before.
    freeCommandArgs(record);
    krFree(record);
}
