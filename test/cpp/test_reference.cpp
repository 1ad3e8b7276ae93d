// Reference label tests: reading the label file, the missing-file error, and the
// data set's own copy of the labels in time order across repeated loads.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_builders.hpp"

using tovik_test::load_text;
using tovik_test::SettingsGuard;

namespace {

// Feeds the text through an in-memory stream to Reference::initialize_labels, so a test can set
// Reference::labels without a file; it skips Reference::load and the quoted file path that load
// puts in front of its error messages.
void read_labels(const std::string& text) {
    std::istringstream input(text);
    Reference::initialize_labels(input);
}

// One label comes from the last column of each data row, and the header row gives none. A second
// read replaces the earlier labels rather than appending to them: three labels become two. The
// field "1" reads as 1.0f.
TEST(Reference, LastColumnGivesOneLabelPerRow) {
    SettingsGuard guard;
    read_labels("loss\n0.1\n0.2\n0.3\n");
    EXPECT_EQ(Reference::labels, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    read_labels("id,model,loss\n7,a,0.5\n8,b,1\n");
    EXPECT_EQ(Reference::labels, (std::vector<float>{0.5f, 1.0f}));
}

// name labels the test instance and is part of the temporary file name, text is written as the
// file, and message is the expected tail of the error after the quoted path.
struct BadLabelCase {
    std::string name;
    std::string text;
    std::string message;
};

class ReferenceRejects : public testing::TestWithParam<BadLabelCase> {};

// The labels are set to {0.5f} beforehand, so the last check shows that a rejected file leaves the
// earlier labels in place.
TEST_P(ReferenceRejects, NamesTheFileAndLineAndKeepsTheLabels) {
    SettingsGuard guard;
    Reference::labels = {0.5f};
    // a file of its own: the cases run in parallel processes, and other runs of the suite may share the directory
    const std::string path =
        testing::TempDir() + "bad_labels_" + GetParam().name + "_" + std::to_string(getpid()) + ".csv";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(path) << GetParam().text;
    try {
        Reference::load(path);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()), "reference label file \"" + path + "\"" + GetParam().message);
    }
    std::remove(path.c_str());
    EXPECT_EQ(Reference::labels, std::vector<float>{0.5f});
}

const std::string label_rule = ": a label must be a number from 0 to 1; got ";
const std::string label_advice = "; a label bounds one sample's share of the loss from below, so 0 is always safe";

// Words, NA, nan, inf, 1e30 and -0.1 all fail the same 0-to-1 rule. The lambda names each instance
// after its case, so each name must be a valid test name, and it also becomes part of the file
// name.
INSTANTIATE_TEST_SUITE_P(
    Files, ReferenceRejects,
    testing::Values(BadLabelCase{"word", "loss\n0.1\nhigh\n", ", line 3" + label_rule + "\"high\"" + label_advice},
                    BadLabelCase{"missing", "loss\nNA\n", ", line 2" + label_rule + "\"NA\"" + label_advice},
                    BadLabelCase{"not_a_number", "loss\nnan\n", ", line 2" + label_rule + "\"nan\"" + label_advice},
                    BadLabelCase{"infinite", "loss\ninf\n", ", line 2" + label_rule + "\"inf\"" + label_advice},
                    BadLabelCase{"absurdly_large", "loss\n1e30\n", ", line 2" + label_rule + "\"1e30\"" + label_advice},
                    BadLabelCase{"negative", "loss\n-0.1\n", ", line 2" + label_rule + "\"-0.1\"" + label_advice},
                    BadLabelCase{"short_row", "id,loss\n1,0.1\n2\n",
                                 ": line 3 has 1 field(s), fewer than the 2 columns of the header; every row needs "
                                 "one field per column (write a missing value as an empty field)"},
                    BadLabelCase{"empty", "", ": the CSV text is empty: expected a header line naming the columns"}),
    [](const testing::TestParamInfo<BadLabelCase>& info) { return info.param.name; });

// The file is removed before the check because load has already copied the labels into memory.
TEST(Reference, LoadReadsTheFile) {
    SettingsGuard guard;
    const std::string path = testing::TempDir() + "reference_labels.csv";
    std::ofstream(path) << "loss\n0.25\n0.5\n";
    Reference::load(path);
    std::remove(path.c_str());
    EXPECT_EQ(Reference::labels, (std::vector<float>{0.25f, 0.5f}));
}

// Placing the file in a directory that does not exist makes the open fail. Standard output is
// captured to show that load prints nothing. In the try branch the capture is read before FAIL, so
// capturing is switched off on that path too.
TEST(Reference, MissingFileRaisesAndKeepsLabels) {
    SettingsGuard guard;
    Reference::labels = {0.5f};
    const std::string path = testing::TempDir() + "no_such_directory/labels.csv";
    testing::internal::CaptureStdout();
    try {
        Reference::load(path);
        testing::internal::GetCapturedStdout();
        FAIL() << "no exception";
    } catch (const LabelFileNotFound& error) {
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the exception alone reports the missing file";
        EXPECT_STREQ(error.what(), "Error! reference_LB was true, but path to black box labels provided in the "
                                   "config file was not found.");
        EXPECT_EQ(error.path, path);
    }
    EXPECT_EQ(Reference::labels, std::vector<float>{0.5f});
}

// The labels 0.1, 0.2 and 0.3 are in file order, and the rows have times 9, 5 and 2. Sorting by
// time puts 2 (label 0.3) first, then 5 (0.2), then 9 (0.1), which gives {0.3, 0.2, 0.1}. A second
// load gives the same order, and Reference::labels stays in file order, so each dataset reorders
// its own copy.
TEST(Reference, DatasetKeepsLabelsInTimeOrderOnEveryLoad) {
    SettingsGuard guard;
    Configuration::reference_LB = true;
    read_labels("loss\n0.1\n0.2\n0.3\n");
    const std::string training = "x,event,time\na,1,9\nb,0,5\na,1,2\n";  // row 2 has the earliest time
    for (int load = 0; load < 2; ++load) {
        Dataset dataset;
        load_text(dataset, training);
        EXPECT_EQ(dataset.reference_labels, (std::vector<float>{0.3f, 0.2f, 0.1f})) << "load " << load;
        EXPECT_EQ(Reference::labels, (std::vector<float>{0.1f, 0.2f, 0.3f})) << "load " << load;
    }
}

// With reference_LB off, the dataset's copy stays empty even though the single label could not
// match three samples.
TEST(Reference, LabelsAreNotCopiedWhenReferenceIsOff) {
    SettingsGuard guard;
    Configuration::reference_LB = false;
    Reference::labels = {0.1f};  // fewer than the samples: irrelevant while the option is off
    Dataset dataset;
    load_text(dataset, "x,event,time\na,1,9\nb,0,5\na,1,2\n");
    EXPECT_TRUE(dataset.reference_labels.empty());
}

}  // namespace
