// The checked conversion of frame resources, whose failure names the caller
// and describes the resource.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ResourceBase.h"
#include "frame_util.h"

using detection_test::re;

// The converted pointer points at the same object and shares its ownership, so the count of 3 is
// image, base and converted, and the object outlives both originals.
TEST(ResourceConvert, ImageResourcesConvertAndShareOwnership) {
    auto image = std::make_shared<ResourceImage>("zone", "img");
    std::shared_ptr<ResourceBase> base = image;
    std::shared_ptr<ResourceImage> converted = convert<ResourceImage>(base, "caller");
    EXPECT_EQ(converted.get(), image.get());
    EXPECT_EQ(image.use_count(), 3);
    base.reset();
    image.reset();
    EXPECT_EQ(converted->resName, "img");  // alive through the converted pointer
}

// Each case sets readCnt to -3 so that the expected description shows it, and all of them name the
// caller string passed to convert.
TEST(ResourceConvert, OtherResourcesEndTheProcessNamingCallerAndResource) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::shared_ptr<ResourceBase> src;
        std::string message;
    } cases[] = {
        {"not an image", std::make_shared<ResourceBase>("outputs", "tensor"),
         "Check failed: ptr NetworkFFD.cpp:56:produce_inner: not registered or wrong type, src "
         "desc = Zone: outputs, resName: tensor, readCnt: -3"},
        {"empty names", std::make_shared<ResourceBase>("", ""),
         "Check failed: ptr NetworkFFD.cpp:56:produce_inner: not registered or wrong type, src "
         "desc = Zone: , resName: , readCnt: -3"},
        {"no resource", nullptr,
         "Check failed: ptr NetworkFFD.cpp:56:produce_inner: not registered or wrong type, src "
         "desc = $"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The null case has no resource to mark, and its description is expected to be empty.
        if (c.src) c.src->readCnt = -3;
        // For the null source the trailing "$" is cut from the message and a newline appended, so
        // the death output must end right after "desc = ".
        EXPECT_DEATH(convert<ResourceImage>(c.src, "NetworkFFD.cpp:56:produce_inner"),
                     c.src ? re(c.message) : re(c.message.substr(0, c.message.size() - 1)) + "\n");
    }
}
