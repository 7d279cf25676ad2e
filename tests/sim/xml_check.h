// Checks an XML text against an XML Schema with libxml2, for the tests of
// the outputs that CI tools read.
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlschemas.h>

#include <cstdarg>
#include <cstdio>

#include <string>

namespace sim::xmlcheck {

inline void Collect(void* ctx, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *static_cast<std::string*>(ctx) += buf;
}

// Empty when `xml` is well-formed and valid against the schema in the file
// `xsd`; else libxml2's messages.
inline std::string Validate(const std::string& xml, const char* xsd) {
  std::string errors;
  xmlSchemaParserCtxtPtr pctx = xmlSchemaNewParserCtxt(xsd);
  xmlSchemaSetParserErrors(pctx, Collect, Collect, &errors);
  xmlSchemaPtr schema = xmlSchemaParse(pctx);
  xmlSchemaFreeParserCtxt(pctx);
  if (!schema) return "the schema " + std::string(xsd) + " does not load: " + errors;
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "report.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    xmlSchemaFree(schema);
    return "not well-formed XML";
  }
  xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(schema);
  xmlSchemaSetValidErrors(vctx, Collect, Collect, &errors);
  const int rc = xmlSchemaValidateDoc(vctx, doc);
  xmlSchemaFreeValidCtxt(vctx);
  xmlFreeDoc(doc);
  xmlSchemaFree(schema);
  if (rc != 0 && errors.empty()) errors = "invalid";
  return errors;
}

}  // namespace sim::xmlcheck
