/*
 * Runs the component archive named on the command line and returns its main's result, or -1 when a
 * step before that fails. launcher_main registers the message tables, checks the arguments,
 * initialises the runtime and passes it launcher_run as a callback; that wraps run, which loads
 * the archive, creates the instance, prints the archive's complete message, calls main and then
 * shuts down. The steps in run depend on each other: the loaded record supplies the application's
 * arguments and the instance, and must outlive both calls.
 */
#include "launcher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "datablock.h"
#include "vdpksnrt713.h"
#include "libbk.h"

#ifndef KORVEL_LAUNCHER_FACILITY
#error "KORVEL_LAUNCHER_FACILITY must name the message facility of this launcher"
#endif
#ifndef KORVEL_LAUNCHER_NAME
#error "KORVEL_LAUNCHER_NAME must name this launcher"
#endif

using namespace korvel::launcher;

namespace {

constexpr int32_t kFacility = KORVEL_LAUNCHER_FACILITY;
// The facility fills the upper 16 bits and the number the lower ones: facility 2 and message 3
// give 131075. A number above 65535 would spill into the facility.
constexpr int32_t messageId(int32_t n) { return (kFacility << 16) | n; }

// ------------------------------------------------------- message catalogue

const int32_t message_ids[] = {messageId(RPKX_LAUNCHER_HELP), messageId(RPKX_LAUNCHER_INIT_COMP_ERROR),
                               messageId(RPKX_LAUNCHER_INIT_COMP_DATA_ERROR), -1};
const char* const message_keys[] = {"RPKX_LAUNCHER_HELP", "RPKX_LAUNCHER_INIT_COMP_ERROR",
                                    "RPKX_LAUNCHER_INIT_COMP_DATA_ERROR"};
const char* const english_texts[] = {
    KORVEL_LAUNCHER_NAME "  <rpkx file name> [optional arguments] \n \n",
    "Error: Initialize application failed.\n",
    "Error: Initialize component data failed.\n",
};
// Japanese, in the Japanese code page (Shift_JIS).
const char* const japanese_texts[] = {
    KORVEL_LAUNCHER_NAME "  <rpkx file name> [\x83I\x83v\x83V\x83\x87\x83\x93\x88\xF8\x90\x94] \n \n",
    "\x83G\x83\x89\x81[: \x83" "A\x83v\x83\x8A\x83P\x81[\x83V\x83\x87\x83\x93\x82\xCC\x8F\x89\x8A\xFA\x89\xBB"
    "\x82\xC9\x8E\xB8\x94s\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81" "B\n",
    "\x83G\x83\x89\x81[: \x83R\x83\x93\x83|\x81[\x83l\x83\x93\x83g \x83" "f\x81[\x83^\x82\xCC\x8F\x89\x8A\xFA"
    "\x89\xBB\x82\xC9\x8E\xB8\x94s\x82\xB5\x82\xDC\x82\xB5\x82\xBD\x81" "B\n",
};
// Counts the messages without the -1 that closes message_ids. Ids, keys, English and Japanese
// texts share one index, so a new message needs an entry at the same place in all four arrays and
// a higher count here.
const int32_t message_count = 3;

const primary_message_table primary_table = {
    message_count, kFacility, message_ids, message_keys, english_texts, "",
};

message_table_record japanese_record = {
    kFacility, -1, message_ids, japanese_texts, launcher_add_messages, launcher_remove_messages,
};

// Points at the record's fields rather than at the arrays, so a change to those pointers in
// japanese_record is seen through this table.
const language_message_table japanese_table = {
    &japanese_record, &japanese_record.ids, &japanese_record.texts, &message_count,
};

// The tables handed over have static storage, so their addresses stay good for as long as the
// program runs.
void registerMessages() {
    bkContext* context = bkGetMemoryContext();
    bk_mem_add_primary_message_table(context, &primary_table);
    bk_mem_add_language(context, "ja", &japanese_table);
}

// Takes the bare message number; the facility is added here, and the same full id picks the error
// context and names the error.
void raise(int32_t message) {
    const int32_t id = messageId(message);
    bk_error(bkGetErrorContext(id), id);
}

// ----------------------------------------------------------- process state

bool verbose = false;
// Null until run has the instance created through its address; the shutdown at the end of run
// tests it.
vdpInstanceHandle instance = nullptr;

// Trace lines hold the archive's file name: a terminal shows its bytes
// rather than obeys them.
void traceLine(const std::string& text) {
    if (!verbose) return;
    const std::string line = korvel::terminalSafe(text, STDOUT_FILENO);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int32_t run(int32_t argc, const char** argv) {
    // The runtime hands back the launcher's own command line, which holds the
    // archive path (launcher_main checked); a runtime that calls with less gets
    // a failure rather than a read past the vector.
    if (argc < 2 || !argv || !argv[1]) return -1;
    const char* archive = argv[1];

    char folder[2049] = {};
    separatePathName_proxy(archive, folder, sizeof folder);

    traceLine(std::string("loading ") + archive);
    ComponentData* data = vdpLoadRpkToComponentData_proxy(archive, launcher_error_handler, launcher_print_handler);
    if (!data) {
        raise(RPKX_LAUNCHER_INIT_COMP_DATA_ERROR);
        return -1;
    }
    // The record is freed before main runs; main gets copies of its fields.
    const std::string mainText = data->mainText ? data->mainText : "";
    const int32_t mainInteger = data->mainValue;
    traceLine("vdpLoadRpkToComponentData() completes");

    if (!vdpInitializeApplication_proxy(data->applicationArg1, data->applicationArg2)) {
        // The record is freed once on every return from here on: in this branch, or right after
        // the attempt to create the instance.
        vdpDestroyComponentData_proxy(data);
        return -1;
    }
    const bool created = vdpInitializeComponentInstanceRpkFileToCache_proxy(
        &instance, data, 1, 0, 0, launcher_error_handler, launcher_print_handler, archive);
    // Freed before the outcome is tested, so success and failure share this one call.
    vdpDestroyComponentData_proxy(data);
    if (!created) {
        raise(RPKX_LAUNCHER_INIT_COMP_ERROR);
        return -1;
    }

    const int32_t id = vdpGetID_proxy(instance);
    const int32_t n = vdpSetCmdLineUserData_proxy(id, argc, argv);

    {
        const korvel::RPK_DataBlock block(archive);
        // The text is cut at its first NUL before it is made fit for a terminal; the other way
        // round, padding NULs would show as \x00. An archive without a decodable block gives an
        // empty text and prints nothing.
        const std::string complete =
            korvel::terminalSafe(korvel::RPK_DataBlock::text(block.completeMessage), STDOUT_FILENO);
        if (!complete.empty()) {
            launcher_print_handler(complete.c_str());
            launcher_print_handler("\n");
        }
    }

    // The program name is left out: if n is 4, main gets three arguments, beginning with the
    // archive path in argv[1].
    const int32_t result = vdpMain_proxy(instance, n - 1, argv + 1, mainText.c_str(), mainInteger);
    // Called only after a zero result; any other result goes straight to the shutdown, which ends
    // the instance before the application.
    if (result == 0) vdpWaitForFiguresToDie_proxy(nullptr);
    if (instance) vdpTerminateInstance_proxy(&instance);
    vdpTerminateApplication_proxy();
    return result;
}

}  // namespace

int32_t launcher_main(int argc, const char** argv) {
    // Comes first so that the help message raised below is already registered.
    registerMessages();
    verbose = std::getenv("RPKX_VERBOSE") != nullptr;
    // Below two arguments there is no archive to run (argc may even be 0).
    if (argc < 2 || !argv || !argv[1]) {
        raise(RPKX_LAUNCHER_HELP);
        return -1;
    }
    if (!vdpksnInitialize_proxy()) return -1;
    return vdpRunMain_proxy(launcher_run, argc, argv);
}

int32_t launcher_run(int32_t argc, const char** argv) {
    // Called from inside the runtime: nothing may be thrown through it.
    try {
        return run(argc, argv);
    } catch (...) {
        // The caller sees the same -1 as for a failure that run reports itself.
        return -1;
    }
}

int32_t launcher_print_handler(const char* text) {
    if (!text) return 0;
    return vdpWrite_proxy(1, text, static_cast<int32_t>(std::strlen(text)));
}

int32_t launcher_error_handler(const char* text) {
    if (!text) return 0;
    const std::size_t length = std::strlen(text);
    int32_t written = vdpWrite_proxy(2, text, static_cast<int32_t>(length));
    // Ends the line so that messages do not run together: "bad file" gets a line end, while "bad
    // file\n" and an empty text do not. The print handler adds none, which is why run writes its
    // own.
    if (length > 0 && text[length - 1] != '\n') written += vdpWrite_proxy(2, "\n", 1);
    return written;
}

// Stored in japanese_record as its add callback; it registers the English and the Japanese table
// again, just as launcher_main does at the start.
int32_t launcher_add_messages() {
    registerMessages();
    return 0;
}

int32_t launcher_remove_messages() {
    // Names the table by the same address that registerMessages passed in.
    bk_mem_remove_primary_message_table(bkGetMemoryContext(), &primary_table);
    return 0;
}
