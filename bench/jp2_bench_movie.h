#pragma once
// The movie rows of the JPEG 2000 benchmark: the Motion JPEG 2000 plug-in
// against ffmpeg reading the same movies.
#include <filesystem>

// Writes its movies into `dir`; the plug-in is taken from the staged tree.
void movieRows(const std::filesystem::path& stage, const std::filesystem::path& dir);
