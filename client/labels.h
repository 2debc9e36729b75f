// Class labels: the text labels of training data as one-hot targets, and the class names as one annotation
// of the network ("classes=NAME,NAME,...").
//
// The classes are the distinct labels, in numeric order when every label is a number, else in byte order,
// so that the same rows in another order give the same classes. Class k is output k of the network: its
// target is 1 for the patterns of that class and 0 for the others. In the annotation the names are joined
// by commas, each comma, '%' and control byte of a name written as %XX (two upper-case hex digits), and so
// is every byte of a name that is not UTF-8 text (the server keeps annotations as UTF-8). Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/data_set.h"

namespace client {

// The annotation that keeps a network's class names.
inline constexpr const char* kClassesAnnotationKey = "classes";

// The distinct labels of `labels`, ordered as above.
std::vector<std::string> Class_Names(const std::vector<std::string>& labels);

// Sets data->target_rows to the one-hot vector of each label of data->labels among `classes` (which holds
// every one of them) and data->outputs to the number of classes.
void Set_One_Hot_Targets(const std::vector<std::string>& classes, DataSet* data);

// The annotation's value for `classes`, and back. Decode is false for a text that Encode cannot give (a
// bad %XX, an empty name).
std::string Encode_Class_Names(const std::vector<std::string>& classes);
bool Decode_Class_Names(std::string_view text, std::vector<std::string>* classes);

// The index of the highest of `count` outputs (the first of equal ones); 0 when count is 0.
std::size_t Highest_Output(const double* outputs, std::size_t count);

}  // namespace client
