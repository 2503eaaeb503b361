/*
 * Builds throwaway pack folders on disk and temporarily changes process-wide state for tests. The
 * write helpers create missing parent folders, so a test can name a deep path directly. The two
 * guards save the old state on construction and restore it on destruction; as the state belongs to
 * the whole process, tests using them must not run on parallel threads.
 */
#pragma once
// Fixture packs, environment and working-folder guards for the catalog and
// registry tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ov/core/sys/files.hpp"

namespace pack_test {

namespace fs = std::filesystem;

inline const std::string kShader =
    "@group(0) @binding(0) var src_tex: texture_2d<f32>;\n"
    "@group(0) @binding(1) var dst_tex: texture_storage_2d<rgba16float, write>;\n"
    "@group(0) @binding(2) var<uniform> u: PluginUniforms;\n"
    "@compute @workgroup_size(8, 8, 1)\nfn main() {}\n";

inline void write(const fs::path& path, const std::string& text) {
    // An existing file is replaced, and the temporary stream is closed at the end of its
    // statement, so the text can be read back right after the call.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read(const fs::path& path) { return ov_core::sys::read_file(path).value_or("<missing>"); }

// A pack folder with one shader tool per entry of `tools` (the tool ids).
inline void write_pack(const fs::path& folder, const std::string& id, const std::string& version,
                       const std::vector<std::string>& tools = {}, const std::string& kind = "workflow_pack",
                       const std::string& category = "looks") {
    std::string tool_json;
    for (const std::string& tool : tools) {
        if (!tool_json.empty()) tool_json += ",";
        // Doubled braces are literal braces to fmt, and {0} repeats the tool id in its id, name
        // and shader path.
        tool_json += fmt::format(
            R"({{"id":"{0}","name":"{0} name","description":"d","kind":"gpu_shader","shader_file":"shaders/{0}.wgsl",)"
            R"("params":[{{"key":"amount","label":"Amount","slot":0,"min":0,"max":1,"default":0.5}}]}})",
            tool);
        // Writing a pack again does not remove shaders of tools that were dropped; a test that
        // needs them gone has to delete them.
        write(folder / "shaders" / (tool + ".wgsl"), kShader);
    }
    write(folder / "pack.json",
          fmt::format(R"({{"id":"{}","name":"{} pack","description":"about {}","author":"Tester","version":"{}",)"
                      R"("pack_api":1,"kind":"{}","category":"{}","tools":[{}]}})",
                      id, id, id, version, kind, category, tool_json));
}

// Sets (or unsets) an environment variable for the guard's lifetime.
class EnvGuard {
public:
    EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before setenv runs, because setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that did not exist before is removed again rather than left as an empty string.
    ~EnvGuard() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the old value a second time, possibly over a later change.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    // Just the pointer is kept, so the name must outlive the guard, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// Changes the working folder for the guard's lifetime.
class CwdGuard {
public:
    explicit CwdGuard(const fs::path& folder) : old_(fs::current_path()) {
        // The folder has to exist before the switch, since current_path fails on a missing one.
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    ~CwdGuard() { fs::current_path(old_); }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    fs::path old_;
};

}  // namespace pack_test
