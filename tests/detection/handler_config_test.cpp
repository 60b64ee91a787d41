// The detector handlers' configuration: each detector reads its keys and its
// parameter file on its own first frame, never at start-up or for a size
// query. Every case starts the library in a child process on a modified copy
// of the shipped configuration.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "frame_util.h"
#include "sivento.h"

using namespace detection_test;
namespace fs = std::filesystem;

namespace {

// A configuration root holding a copy of the shipped files, the models linked
// in, and the main configuration changed by `edit`. The path depends only on
// the build and `name`, so that the death-test child (a fresh run of this
// test) rebuilds the same root as its parent.
std::string make_root(const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
    const fs::path root = fs::path(SIVENTO_BINARY_DIR) / "tests/detection/handler_roots" / name;
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(config_root() + "/config", root / "config", fs::copy_options::recursive);
    fs::create_directory_symlink(config_root() + "/models", root / "models");
    const fs::path main = root / "config/common/default.json";
    nlohmann::json j;
    {
        std::ifstream in(main);
        in >> j;
    }
    edit(j);
    std::ofstream(main) << j.dump(2);
    return root.string();
}

class HandlerConfig : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    void TearDown() override {
        for (const auto& r : roots) fs::remove_all(r);
    }
    std::string root(const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
        roots.push_back(make_root(name, edit));
        return roots.back();
    }
    std::vector<std::string> roots;
};

void ffd_frame() {
    int h = 0, w = 0;
    talvo_sivento_ffd_input_image_dim_required(&h, &w);
    std::fprintf(stderr, "ffd size %dx%d\n", w, h);
    FaceRois rois;
    talvo_sivento_ffd_invoke(make_uniform_frame(w, h, 100).record(), &rois);
    std::fprintf(stderr, "ffd frame done\n");
}

void dcm_frame() {
    int h = 0, w = 0;
    talvo_sivento_dcm_input_image_dim_required(&h, &w);
    std::fprintf(stderr, "dcm size %dx%d\n", w, h);
    FaceRois rois;
    talvo_sivento_dcm_invoke(make_uniform_frame(w, h, 100).record(), &rois);
    std::fprintf(stderr, "dcm frame done\n");
}

}  // namespace

// A missing parameter file ends the process on the detector's first frame,
// after its size query has worked, and before the file is named as found.
// The other detector does not need that file.
TEST_F(HandlerConfig, MissingParameterFileEndsTheFirstFrameOfThatDetectorOnly) {
    const std::string noFfd = root("no_ffd", [](nlohmann::json& j) {
        j["paramFFD"]["relativePath"] = "config/detector/absent.json";
    });
    EXPECT_DEATH(
        {
            talvo_sivento_lib_init(noFfd.c_str());
            dcm_frame();
            ffd_frame();
        },
        // The check is the line right after "FFD ctor": no "find ffd param: ".
        "dcm frame done\n(.|\n)*ffd size 256x144\n(.|\n)*FFD ctor\n[^\n]*"
        "Check failed: helper::path_exists\\(filename\\) \n");

    const std::string noFace = root("no_face", [](nlohmann::json& j) {
        j["paramFaceDetectorHorizontal"]["relativePath"] = "config/detector/absent.json";
    });
    EXPECT_DEATH(
        {
            talvo_sivento_lib_init(noFace.c_str());
            ffd_frame();
            dcm_frame();
        },
        "ffd frame done\n(.|\n)*dcm size 128x128\n(.|\n)*Face Detector ctor\n[^\n]*"
        "Check failed: helper::path_exists\\(filename\\) \n");
}

// Keys are read on the first frame: a key with two values passes start-up and
// the size query, then ends the process naming the key.
TEST_F(HandlerConfig, KeyWithTwoValuesEndsTheFirstFrame) {
    const std::string twice = root("twice", [](nlohmann::json& j) {
        j["paramFFD"]["encrypt"] = nlohmann::json::array({false, false});
    });
    EXPECT_DEATH(
        {
            talvo_sivento_lib_init(twice.c_str());
            ffd_frame();
        },
        "ffd size 256x144\n(.|\n)*Check failed: ! \\(exactOneValue && value.size\\(\\) != 1\\) "
        "paramFFD/encrypt: ");
    const std::string missing = root(
        "missing", [](nlohmann::json& j) { j["paramFaceDetectorHorizontal"].erase("secret_id"); });
    EXPECT_DEATH(
        {
            talvo_sivento_lib_init(missing.c_str());
            dcm_frame();
        },
        "dcm size 128x128\n(.|\n)*paramFaceDetectorHorizontal/secret_id: ");
}

// The file name is the root, "/", and the relative path as written: an
// absolute relative path gives a doubled slash and still names the file
// under the root.
TEST_F(HandlerConfig, ParameterFileIsTheRootJoinedToTheRelativePath) {
    const std::string absolute = root("absolute", [](nlohmann::json& j) {
        j["paramFFD"]["relativePath"] = "/config/detector/ffd.json";
    });
    EXPECT_EXIT(
        {
            talvo_sivento_lib_init(absolute.c_str());
            ffd_frame();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        re("find ffd param: " + absolute + "//config/detector/ffd.json\n"));
}
