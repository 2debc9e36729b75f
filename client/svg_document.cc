/*
 * Builds an SVG picture as one growing string. The constructor writes the opening tag and the
 * background, the drawing methods append elements, and Finish adds the closing tag and hands the
 * string over. Later elements paint over earlier ones, so the order of calls is the stacking
 * order. Coordinates pass through Svg_Number, and the title and labels through Xml_Escape.
 */
#include "client/svg_document.h"

#include <charconv>
#include <cmath>

namespace client {

// Rounding comes before formatting so that -0.004 becomes -0 and then 0. A non-finite value is
// written as 0, because SVG has no number for it.
std::string Svg_Number(double value) {
  if (!std::isfinite(value)) return "0";
  double rounded = std::round(value * 100) / 100;
  if (rounded == 0) rounded = 0;  // no "-0"
  char text[64];
  char* end = std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed, 2).ptr;
  // The full stop ends the stripping of zeros: "100.00" becomes "100." and then "100", and "12.50"
  // becomes "12.5".
  std::string shown(text, end);
  while (shown.back() == '0') shown.pop_back();
  if (shown.back() == '.') shown.pop_back();
  return shown;
}

// The general format drops trailing zeros and turns to an exponent for large or small values: with
// 3 digits, 0.5 gives "0.5" and 1234 gives "1.23e+03".
std::string Significant(double value, int digits) {
  char text[64];
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, digits).ptr;
  return std::string(text, end);
}

std::string Xml_Escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      // The cast keeps UTF-8 bytes of 0x80 and above out of the control range where char is
      // signed.
      default:
        // XML 1.0 allows no control character but tab, line feed and carriage return.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          escaped += ' ';
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

SvgDocument::SvgDocument(double width, double height, const std::string& title) {
  const std::string w = Svg_Number(width);
  const std::string h = Svg_Number(height);
  out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
         w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n<title>" + Xml_Escape(title) +
         "</title>\n<rect x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h + "\" fill=\"white\"/>\n";
}

void SvgDocument::Line(double x1, double y1, double x2, double y2, const std::string& attributes) {
  out_ += "<line x1=\"" + Svg_Number(x1) + "\" y1=\"" + Svg_Number(y1) + "\" x2=\"" + Svg_Number(x2) + "\" y2=\"" +
          Svg_Number(y2) + "\" " + attributes + "/>\n";
}

void SvgDocument::Polyline(const std::vector<std::pair<double, double>>& points, const std::string& attributes) {
  out_ += "<polyline points=\"";
  for (size_t i = 0; i < points.size(); ++i) {
    out_ += (i > 0 ? " " : "") + Svg_Number(points[i].first) + "," + Svg_Number(points[i].second);
  }
  // SVG would otherwise fill the shape in black. `attributes` must not hold another fill, as XML
  // forbids repeated attributes.
  out_ += "\" fill=\"none\" " + attributes + "/>\n";
}

void SvgDocument::Circle(double x, double y, double r, const std::string& attributes) {
  out_ += "<circle cx=\"" + Svg_Number(x) + "\" cy=\"" + Svg_Number(y) + "\" r=\"" + Svg_Number(r) + "\" " +
          attributes + "/>\n";
}

void SvgDocument::Rect(double x, double y, double width, double height, const std::string& attributes) {
  out_ += "<rect x=\"" + Svg_Number(x) + "\" y=\"" + Svg_Number(y) + "\" width=\"" + Svg_Number(width) +
          "\" height=\"" + Svg_Number(height) + "\" " + attributes + "/>\n";
}

void SvgDocument::Text(double x, double y, const std::string& text, const std::string& attributes) {
  out_ += "<text x=\"" + Svg_Number(x) + "\" y=\"" + Svg_Number(y) + "\"" + (attributes.empty() ? "" : " ") +
          attributes + ">" + Xml_Escape(text) + "</text>\n";
}

void SvgDocument::Comment(const std::string& text) {
  std::string safe = text;
  // The search resumes at the replaced spot, since its last hyphen may begin another pair: "---"
  // becomes "- --" and then "- - -".
  for (size_t at = safe.find("--"); at != std::string::npos; at = safe.find("--", at)) safe.replace(at, 2, "- -");
  if (!safe.empty() && safe.back() == '-') safe += ' ';
  out_ += "<!-- " + safe + " -->\n";
}

std::string SvgDocument::Finish() {
  out_ += "</svg>\n";
  return std::move(out_);
}

}  // namespace client
