/*
 * Builds API answers as XML text. XmlNode trees are gathered by value, and writeNode walks each
 * one depth-first under a single root "response" element. Each text passes through
 * TextUtils::xmlSafe before QXmlStreamWriter writes it. success and error differ only in the
 * children they place under that root.
 */
#include "XmlAnswer.h"

#include <QByteArray>
#include <QString>
#include <QXmlStreamWriter>

#include "TextUtils.h"

namespace tarnvale::service {

namespace {
void writeNode(QXmlStreamWriter& writer, const XmlNode& node) {
    writer.writeStartElement(QString::fromStdString(node.name()));
    // An empty text writes no character data, so an element holding only children gets no stray
    // text between its tags.
    if (!node.text().empty()) {
        writer.writeCharacters(QString::fromStdString(TextUtils::xmlSafe(node.text())));
    }
    for (const auto& child : node.children()) writeNode(writer, child);
    writer.writeEndElement();
}

std::string writeDocument(const std::vector<XmlNode>& children) {
    QByteArray out;
    QXmlStreamWriter writer(&out);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("response"));
    for (const auto& child : children) writeNode(writer, child);
    writer.writeEndElement();
    writer.writeEndDocument();
    return out.toStdString();
}
}  // namespace

XmlNode::XmlNode(std::string name, std::string text)
    : name_(std::move(name)), text_(std::move(text)) {}

XmlNode& XmlNode::add(const std::string& name, const std::string& text) {
    children_.emplace_back(name, text);
    return *this;
}

XmlNode& XmlNode::add(const std::string& name, const char* text) {
    return add(name, std::string(text));
}

XmlNode& XmlNode::addInt(const std::string& name, int64_t number) {
    return add(name, std::to_string(number));
}

XmlNode& XmlNode::add(XmlNode child) {
    children_.push_back(std::move(child));
    return *this;
}

// The order is fixed: "status" with 1, then the data node, then each sibling in the order given.
std::string XmlAnswer::success(const XmlNode& data, const std::vector<XmlNode>& siblings) {
    std::vector<XmlNode> children;
    children.emplace_back("status", "1");
    children.push_back(data);
    for (const auto& s : siblings) children.push_back(s);
    return writeDocument(children);
}

std::string XmlAnswer::error(int code, const std::string& message) {
    XmlNode errors("errors");
    XmlNode item("Tarnvale_Api_Error");
    item.add("message", message);
    item.addInt("code", code);
    errors.add(std::move(item));
    // Gives "status" 0 followed by "errors", which holds one "Tarnvale_Api_Error" item with its
    // message before its code.
    return writeDocument({XmlNode("status", "0"), errors});
}

}  // namespace tarnvale::service
