// SvgDocument: writes a standalone SVG 1.1 picture element by element, for the pictures of `cogniflux curve`
// and `cogniflux show --svg`.
//
// Coordinates are in pixels from the top left corner, written with at most two decimals and a full stop
// whatever the locale; text is escaped for XML (& < > " and the control characters a document may not
// hold), so any string makes a well-formed document. `attributes` are written as given after the element's
// own: the caller passes only attribute text it built from fixed names and numbers. One thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace client {

class SvgDocument {
 public:
  // A white picture of this size; `title` becomes the document's <title> (shown by browsers as a tooltip).
  SvgDocument(double width, double height, const std::string& title);

  void Line(double x1, double y1, double x2, double y2, const std::string& attributes);
  void Polyline(const std::vector<std::pair<double, double>>& points, const std::string& attributes);
  void Circle(double x, double y, double r, const std::string& attributes);
  void Rect(double x, double y, double width, double height, const std::string& attributes);
  // Text whose anchor point is (x, y); `attributes` may set text-anchor, font-size, transform and so on.
  void Text(double x, double y, const std::string& text, const std::string& attributes = "");
  // A comment, for what a reader of the file should know (what was left out); "--" is written as "- -".
  void Comment(const std::string& text);

  // The document's text, closed. The document takes no more elements afterwards.
  std::string Finish();

 private:
  std::string out_;
};

// `value` with at most two decimals, as SVG coordinates are written ("12.5", "-3", "0.33").
std::string Svg_Number(double value);
// `value` with `digits` significant digits, for labels ("0.0123", "1e-05", "10.62"), whatever the locale.
std::string Significant(double value, int digits);
// `text` escaped for XML character data and attribute values.
std::string Xml_Escape(const std::string& text);

}  // namespace client
