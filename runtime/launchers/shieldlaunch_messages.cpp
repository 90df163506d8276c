/*
 * Holds the launcher's texts in parallel arrays and looks them up by id, through the utility
 * library when it can be loaded and from the built-in English table otherwise. Registration hands
 * the library the tables and sets the registered flag in the shared Utility record;
 * shieldlaunchMessage asks the library only while that flag is set. Registration should therefore
 * come before the first lookup, or the text is English whatever the language. In the Japanese
 * strings a literal is closed and reopened wherever a hex escape is followed by a letter from A to
 * F, which would otherwise be read as part of the escape.
 */
#include "shieldlaunch_messages.h"

#include "libbk.h"
#include "platform/library.h"

#include <iterator>

namespace korvel::launchers {

namespace {

// The facility 0x80 sits above the low 16 bits: 0x800001 >> 16 is 0x80. The closing -1 is an end
// mark and is not counted in kCount, so index 14 exists here but in none of the text arrays.
const int32_t kIds[] = {0x800001, 0x800002, 0x800003, 0x800004, 0x800005, 0x800006, 0x800007,
                        0x800008, 0x800009, 0x80000A, 0x80000B, 0x80000C, 0x80000D, 0x80000E, -1};
constexpr int32_t kCount = 14;

// Entry i belongs to kIds[i], as in kEnglish and kJapanese; a new message needs an entry at the
// same index in all four arrays.
const char* const kKeys[kCount] = {
    "STARTER_HELP", "STARTER_ERR_GENERAL", "STARTER_ERR_MISSING_ARG", "STARTER_ERR_MISSING_MAIN",
    "STARTER_ERR_LAUNCH_PROC", "STARTER_ERR_RESERVE_MEM", "STARTER_WARNING_SHIELD_LEVEL",
    "GUI_STARTER_WIN_CAPTION", "GUI_STARTER_LABEL_LEVEL", "GUI_STARTER_LABEL_ADDR", "GUI_STARTER_LABEL_APP",
    "GUI_STARTER_LABEL_OPT", "GUI_STARTER_BUTTON_RUN", "GUI_STARTER_LIST_LEVEL",
};

// Adjacent literals join into one entry, so only the commas separate messages. A lost comma merges
// two entries, shifts the later ones and leaves the last pointer null without a compile error,
// because the array size is fixed. The '%s' of the seventh entry is filled by report_message, and
// the comma-separated last entry must keep the order of the ShieldLevel values, in both languages.
const char* const kEnglish[kCount] = {
    "start memory shielding for standalone application. \n"
    "shieldlaunch [-? ^| -h ^| -help] [-gui] [-shield level] \n"
    "\t  <Executable application path> [application arguments] \n"
    " \n"
    "   -shield level   - Specifies level of address space protection, \n"
    "                     ensuring contiguous free memory for array data. \n"
    "    Possible values are: \n"
    "      - minimum (default)         protects 0x50000000-0x70000000 address range \n"
    "                                  until before korvelrc.kvs is processed \n"
    "      - none (safest)             no protection is applied \n"
    "      - medium (aggressive)       protects 0x50000000-0x70000000 \n"
    "                                  address range until after korvelrc.kvs \n"
    "                                  is processed \n"
    "      - maximum (very aggressive) calculated maximum range \n"
    "                                  held until after korvelrc.kvs is processed \n"
    "   -help   - Display arguments. \n"
    "   -gui    - Displays GUI, which allows specific address ranges to be specified for protection. \n"
    " \n"
    " \n",
    "Error: System error. \n",
    "Error: Missing argument specification for '-shield' argument.\n",
    "Error: Missing main execution program.\n",
    "Error: Launch application process failed.\n",
    "Error: Unable to reserve shield memory - disabling shield. \n",
    "Warning: Unrecognized shield '%s' . Default to 'minimum'.\n",
    "Shieldlaunch Starter",
    "Memory shielding level:",
    "Memory address range:",
    "User application name:",
    "User application options:",
    "Run",
    "None,Minimum,Medium,Maximum",
};

// Japanese texts in the Japanese code page (Shift_JIS).
const char* const kJapanese[kCount] = {
    "\x83X\x83^\x83\x93\x83h\x83""A\x83\x8d\x83\x93 \x83""A\x83v\x83\x8a\x83P\x81[\x83V\x83\x87\x83\x93\x82\xcc\x83\x81\x83\x82\x83\x8a \x83V\x81[\x83\x8b\x83h\x82\xf0\x8aJ\x8en\x82\xb5\x82\xdc\x82\xb7\x81""B \n"
    "shieldlaunch [-? ^| -h ^| -help] [-gui] [-shield level] \n"
    "\t  <\x8e\xc0\x8ds\x82\xb7\x82\xe9\x83""A\x83v\x83\x8a\x83P\x81[\x83V\x83\x87\x83\x93\x82\xcc\x83p\x83X> [\x83""A\x83v\x83\x8a\x83P\x81[\x83V\x83\x87\x83\x93\x82\xcc\x88\xf8\x90\x94] \n"
    " \n"
    "   -shield level   - \x83""A\x83h\x83\x8c\x83X\x8b\xf3\x8a\xd4\x82\xcc\x95\xdb\x8c\xec\x83\x8c\x83x\x83\x8b\x82\xf0\x8ew\x92\xe8\x82\xb5\x81""A \n"
    "                     \x94z\x97\xf1\x83""f\x81[\x83^\x97p\x82\xcc\x98""A\x91\xb1\x82\xb5\x82\xbd\x8b\xf3\x82\xab\x83\x81\x83\x82\x83\x8a\x82\xf0\x8am\x95\xdb\x82\xb5\x82\xdc\x82\xb7\x81""B \n"
    "    \x8ew\x92\xe8\x82\xc5\x82\xab\x82\xe9\x92l: \n"
    "      - minimum (\x8a\xf9\x92\xe8)            0x50000000-0x70000000 \x82\xcc\x83""A\x83h\x83\x8c\x83X\x94\xcd\x88\xcd\x82\xf0 \n"
    "                                  korvelrc.kvs \x82\xcc\x8f\x88\x97\x9d\x91O\x82\xdc\x82\xc5\x95\xdb\x8c\xec\x82\xb5\x82\xdc\x82\xb7 \n"
    "      - none (\x8d\xc5\x82\xe0\x88\xc0\x91S)           \x95\xdb\x8c\xec\x82\xf0\x8ds\x82\xa2\x82\xdc\x82\xb9\x82\xf1 \n"
    "      - medium (\x90\xcf\x8b\xc9\x93I)           0x50000000-0x70000000 \x82\xcc\x83""A\x83h\x83\x8c\x83X\x94\xcd\x88\xcd\x82\xf0 \n"
    "                                  korvelrc.kvs \x82\xcc\x8f\x88\x97\x9d\x8c\xe3\x82\xdc\x82\xc5\x95\xdb\x8c\xec\x82\xb5\x82\xdc\x82\xb7 \n"
    "      - maximum (\x94\xf1\x8f\xed\x82\xc9\x90\xcf\x8b\xc9\x93I)    \x8cv\x8eZ\x82\xb5\x82\xbd\x8d\xc5\x91\xe5\x94\xcd\x88\xcd\x82\xf0 \n"
    "                                  korvelrc.kvs \x82\xcc\x8f\x88\x97\x9d\x8c\xe3\x82\xdc\x82\xc5\x95\xdb\x8c\xec\x82\xb5\x82\xdc\x82\xb7 \n"
    "   -help   - \x88\xf8\x90\x94\x82\xf0\x95\\\x8e\xa6\x82\xb5\x82\xdc\x82\xb7\x81""B \n"
    "   -gui    - \x95\xdb\x8c\xec\x82\xb7\x82\xe9\x83""A\x83h\x83\x8c\x83X\x94\xcd\x88\xcd\x82\xf0\x8ew\x92\xe8\x82\xc5\x82\xab\x82\xe9 GUI \x82\xf0\x95\\\x8e\xa6\x82\xb5\x82\xdc\x82\xb7\x81""B \n"
    " \n"
    " \n"
    "",
    "\x83G\x83\x89\x81[: \x83V\x83X\x83""e\x83\x80 \x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81""B \n"
    "",
    "\x83G\x83\x89\x81[: '-shield' \x88\xf8\x90\x94\x82\xcc\x83\x8c\x83x\x83\x8b\x82\xaa\x8ew\x92\xe8\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81""B\n"
    "",
    "\x83G\x83\x89\x81[: \x8e\xc0\x8ds\x82\xb7\x82\xe9\x83v\x83\x8d\x83O\x83\x89\x83\x80\x82\xaa\x8ew\x92\xe8\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81""B\n"
    "",
    "\x83G\x83\x89\x81[: \x83""A\x83v\x83\x8a\x83P\x81[\x83V\x83\x87\x83\x93 \x83v\x83\x8d\x83Z\x83X\x82\xf0\x8bN\x93\xae\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82\xb5\x82\xbd\x81""B\n"
    "",
    "\x83G\x83\x89\x81[: \x83V\x81[\x83\x8b\x83h \x83\x81\x83\x82\x83\x8a\x82\xf0\x97\\\x96\xf1\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1 - \x83V\x81[\x83\x8b\x83h\x82\xf0\x96\xb3\x8c\xf8\x82\xc9\x82\xb5\x82\xdc\x82\xb7\x81""B \n"
    "",
    "\x8cx\x8d\x90: \x83V\x81[\x83\x8b\x83h '%s' \x82\xcd\x94""F\x8e\xaf\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1\x81""B'minimum' \x82\xf0\x8eg\x97p\x82\xb5\x82\xdc\x82\xb7\x81""B\n"
    "",
    "Shieldlaunch \x83X\x83^\x81[\x83^\x81[",
    "\x83\x81\x83\x82\x83\x8a \x83V\x81[\x83\x8b\x83h \x83\x8c\x83x\x83\x8b:",
    "\x83\x81\x83\x82\x83\x8a \x83""A\x83h\x83\x8c\x83X\x94\xcd\x88\xcd:",
    "\x83\x86\x81[\x83U\x81[ \x83""A\x83v\x83\x8a\x83P\x81[\x83V\x83\x87\x83\x93\x96\xbc:",
    "\x83\x86\x81[\x83U\x81[ \x83""A\x83v\x83\x8a\x83P\x81[\x83V\x83\x87\x83\x93\x82\xcc\x83I\x83v\x83V\x83\x87\x83\x93:",
    "\x8e\xc0\x8ds",
    "None,Minimum,Medium,Maximum",
};

// A named object because language_table stores its address.
const int32_t kJapaneseCount = kCount;

// Declared ahead because table_record holds pointers to both, while their bodies in turn use the
// tables.
int32_t shieldlaunch_add_messages();
int32_t shieldlaunch_remove_messages();

// This and the two tables below have static storage, so pointers handed to the library stay valid
// until the program ends.
const primary_message_table primary_table = {kCount, 0x80, kIds, kKeys, kEnglish, ""};
message_table_record table_record = {0x80, -1, kIds, kJapanese, shieldlaunch_add_messages,
                                     shieldlaunch_remove_messages};
// Points at fields inside table_record rather than copying them, so a change to the record's ids
// or texts is seen through this table too.
const language_message_table language_table = {&table_record, &table_record.ids, &table_record.texts,
                                                &kJapaneseCount};

// The utility library is loaded on first use, not at start; a program
// without it still speaks English from its own table.
struct Utility {
    // Set before the load is attempted, so a missing library is looked for once and not again at
    // each message.
    bool tried = false;
    // Doubles as the mark of a usable library: null means that registration and removal do
    // nothing.
    decltype(&bkGetMemoryContext) memoryContext = nullptr;
    decltype(&bk_mem_add_primary_message_table) addPrimary = nullptr;
    decltype(&bk_mem_add_language) addLanguage = nullptr;
    decltype(&bk_mem_remove_primary_message_table) removePrimary = nullptr;
    decltype(&bkGetMessageContext) messageContext = nullptr;
    decltype(&bk_get_message) getMessage = nullptr;
    // True only after the primary table was accepted; until then shieldlaunchMessage uses
    // kEnglish.
    bool registered = false;
};

// The record is created on the first call and shared by all functions here. The library handle is
// neither stored nor closed, so the function pointers stay usable.
Utility& utility() {
    static Utility u;
    if (!u.tried) {
        u.tried = true;
        // By name with the Windows search order: the program's own folder first.
        if (void* h = korvel::platform::loadLibrary("libbk.dll")) {
            auto sym = [h](const char* name) { return korvel::platform::findSymbol(h, name); };
            u.memoryContext = reinterpret_cast<decltype(u.memoryContext)>(sym("bkGetMemoryContext"));
            u.addPrimary = reinterpret_cast<decltype(u.addPrimary)>(sym("bk_mem_add_primary_message_table"));
            u.addLanguage = reinterpret_cast<decltype(u.addLanguage)>(sym("bk_mem_add_language"));
            u.removePrimary = reinterpret_cast<decltype(u.removePrimary)>(sym("bk_mem_remove_primary_message_table"));
            u.messageContext = reinterpret_cast<decltype(u.messageContext)>(sym("bkGetMessageContext"));
            u.getMessage = reinterpret_cast<decltype(u.getMessage)>(sym("bk_get_message"));
            // removePrimary is left out of this check because it is needed for removal alone,
            // where it is tested separately.
            if (!u.memoryContext || !u.addPrimary || !u.addLanguage || !u.messageContext || !u.getMessage) {
                u.memoryContext = nullptr;  // an incomplete library is no library
            }
        }
    }
    return u;
}

// Used both as the callback in table_record and for the direct registration. It returns 0 even
// without the library, since the English table then covers every lookup.
int32_t shieldlaunch_add_messages() {
    Utility& u = utility();
    if (!u.memoryContext) return 0;
    bkContext* c = u.memoryContext();
    // A result of 0 counts as success. The language table's result is not looked at, so registered
    // depends on the primary table alone.
    u.registered = u.addPrimary(c, &primary_table) == 0;
    u.addLanguage(c, "ja", &language_table);
    return 0;
}

int32_t shieldlaunch_remove_messages() {
    Utility& u = utility();
    if (u.memoryContext && u.removePrimary) u.removePrimary(u.memoryContext(), &primary_table);
    // Cleared even when nothing could be removed, so later lookups go straight to the English
    // table.
    u.registered = false;
    return 0;
}

}  // namespace

void registerShieldlaunchMessages() { shieldlaunch_add_messages(); }

std::string shieldlaunchMessage(std::uint32_t id) {
    // May load the library on this first use, but loading does not register anything: without
    // registerShieldlaunchMessages the flag stays false.
    Utility& u = utility();
    if (u.registered) {
        const char* text = u.getMessage(u.messageContext(int32_t(id)), int32_t(id));
        // A null or empty answer falls through to the built-in text instead of showing a blank
        // message.
        if (text && *text) return text;
    }
    // For 0x80000E the match is at index 13, which gives the level list. Stopping at kCount also
    // keeps the -1 end mark out of the comparison: 0xFFFFFFFF would match it and read past the end
    // of kEnglish.
    for (int32_t i = 0; i < kCount; ++i)
        if (std::uint32_t(kIds[i]) == id) return kEnglish[i];
    // An id outside the catalogue gives an empty string, not an error.
    return "";
}

}  // namespace korvel::launchers
