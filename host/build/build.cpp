// build.cpp - metronome build (see build.h).
#include "build/build.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "translate.h"

#ifndef METRONOME_SOURCE_DIR
#error "METRONOME_SOURCE_DIR names the tree whose cmake/ControlModule.cmake builds modules"
#endif

namespace host {
namespace {

namespace fs = std::filesystem;

// Drops the folder and the last extension, then turns each character that is not a letter or digit
// into an underscore, so src/my-app.st gives my_app. The result serves as CMake project name,
// target name and part of the library's file name, so it must hold no spaces or punctuation.
std::string stem_of(const std::string& path) {
    std::string s = fs::path(path).stem().string();
    std::string out;
    for (char c : s) {
        // isalnum is undefined for negative values, which a plain char can hold for bytes above
        // 127, hence the cast.
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return out.empty() ? "app" : out;
}

// Runs a program with its arguments, its output going to ours; true when it exits with 0.
bool run_program(const std::vector<std::string>& args) {
    // The pointers refer into the strings of args, which stay alive until execvp has run; the
    // const_cast only fits its signature.
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    // execvp finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    // Text still buffered here would otherwise appear after the child's output when ours goes to a
    // pipe or file.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        fmt::print(stderr, "metronome: cannot start {}\n", args[0]);
        return false;
    }
    // execvp returns only on failure. 127 is the shell's code for a command not found, and _exit
    // skips the exit handlers and buffers copied from the parent.
    if (pid == 0) {
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "metronome: cannot run %s\n", argv[0]);
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again; any other
    // error counts as failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // The exit code has meaning only after a normal exit, so a child killed by a signal yields
    // false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The project that builds the translated folder with the tree's CMake function.
std::string project_text(const std::string& name, const std::string& tree) {
    // {0} is the module name and {1} the tree. Doubled braces come out single, which leaves
    // ${CMAKE_CURRENT_SOURCE_DIR} for CMake to expand.
    return fmt::format(
        "# Written by metronome build: the module {0}, from the application folder app/.\n"
        "cmake_minimum_required(VERSION 3.20)\n"
        "project({0} LANGUAGES C CXX)\n"
        "set(CMAKE_CXX_STANDARD 20)\n"
        "set(CMAKE_CXX_STANDARD_REQUIRED ON)\n"
        "set(CMAKE_CXX_EXTENSIONS OFF)\n"
        "set(CMAKE_POSITION_INDEPENDENT_CODE ON)\n"
        "add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers\n"
        "  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions> $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>)\n"
        "if(WIN32)\n  enable_language(RC)\nendif()\n"
        "include(\"{1}/cmake/ControlModule.cmake\")\n"
        "add_control_module({0} APP_DIR ${{CMAKE_CURRENT_SOURCE_DIR}}/app\n"
        "  SOURCES app/Config0.cpp app/Res0.cpp)\n",
        name, tree);
}

}  // namespace

// Options are checked and sources translated before this function writes anything, so a return of
// 2 comes before the output folder is created. The caller must pass at least one source, since the
// first one names the module.
int build_command(const BuildOptions& o) {
    if (o.target != "linux" && o.target != "win32") {
        fmt::print(stderr, "metronome: --target {} is not linux or win32\n", o.target);
        return 2;
    }
    int64_t interval = 0;
    if (!st::parse_interval(o.interval, interval)) {
        fmt::print(stderr, "metronome: --interval {} is not a duration of whole milliseconds\n",
                   o.interval);
        return 2;
    }
    const std::string tree = o.tree.empty() ? std::string(METRONOME_SOURCE_DIR) : o.tree;
    if (!fs::exists(fs::path(tree) / "cmake" / "ControlModule.cmake")) {
        fmt::print(stderr,
                   "metronome: {} holds no cmake/ControlModule.cmake (give the tree with --tree)\n",
                   tree);
        return 2;
    }
    st::Translation t = st::translate_files(o.sources, interval);
    if (!t.ok()) {
        fmt::print(stderr, "{}", t.diags.format_all());
        return 2;
    }
    const std::string name = stem_of(o.sources[0]);
    const fs::path out = o.output.empty() ? fs::path(name + "-module") : fs::path(o.output);
    std::error_code ec;
    fs::create_directories(out, ec);
    std::string error;
    // When the folder could not be created, write_files is skipped and the message comes from ec;
    // otherwise it comes from error.
    if (ec || !st::write_files(t.files, (out / "app").string(), error)) {
        fmt::print(stderr, "metronome: {}\n", ec ? out.string() + ": " + ec.message() : error);
        return 1;
    }
    // The tree is made absolute because CMake resolves a relative include from the project's
    // folder, not from where metronome was started.
    const std::string project = project_text(name, fs::absolute(tree).string());
    {
        // An unchanged project file is left alone and keeps its timestamp. A missing one reads as
        // empty text, differs, and gets written.
        std::ifstream old(out / "CMakeLists.txt");
        std::string text((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (text != project) {
            std::ofstream f(out / "CMakeLists.txt", std::ios::trunc);
            f << project;
            if (!f) {
                fmt::print(stderr, "metronome: cannot write {}\n",
                           (out / "CMakeLists.txt").string());
                return 1;
            }
        }
    }
    // Each target has its own build folder, because CMake's cache keeps the compiler and toolchain
    // of the first configuration.
    const fs::path build_dir = out / ("build-" + o.target);
    std::vector<std::string> configure = {"cmake",
                                          "-S",
                                          out.string(),
                                          "-B",
                                          build_dir.string(),
                                          "-G",
                                          "Ninja",
                                          "-DCMAKE_BUILD_TYPE=Release"};
    if (o.target == "win32") {
        configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" +
                            (fs::absolute(tree) / "cmake" / "mingw-i686.cmake").string());
    }
    // The build step runs only if configuring succeeded.
    if (!run_program(configure) ||
        !run_program({"cmake", "--build", build_dir.string(), "--target", name})) {
        fmt::print(stderr, "metronome: building {} failed\n", name);
        return 1;
    }
    // For a module named demo this is demo.dll or libdemo.so, and the row list adds .rows.tsv to
    // that full name.
    const std::string file = o.target == "win32" ? name + ".dll" : "lib" + name + ".so";
    for (const std::string& f : {file, file + ".rows.tsv"}) {
        // Without overwrite_existing, a second build into the same folder would fail on the files
        // of the first.
        fs::copy_file(build_dir / "modules" / f, out / f, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            fmt::print(stderr, "metronome: cannot copy {}: {}\n", f, ec.message());
            return 1;
        }
    }
    fmt::print("metronome: built {}\n", (out / file).string());
    return 0;
}

}  // namespace host
