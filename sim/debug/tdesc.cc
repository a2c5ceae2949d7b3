/*
 * Generates the XML that gives GDB the name, number, width and type of each register. build()
 * joins fixed text for the types with one reg() line per register, taking numbers and sizes from
 * target.h, and target_xml() builds it once and hands out a view. Types stand ahead of the unions
 * and registers that name them, an order to keep when adding one.
 */
#include "sim/debug/tdesc.h"

#include <string>

#include "sim/debug/target.h"

namespace vexo::debug {
namespace {

// register_size() counts bytes and the XML wants bits: cpsr, number 33, has 4 bytes and gets
// bitsize 32, a v register 128. Name and type are pasted in without escaping, so they must hold no
// XML special characters.
std::string reg(const std::string& name, unsigned regno, const char* type) {
  return "<reg name=\"" + name + "\" bitsize=\"" + std::to_string(register_size(regno) * 8) + "\" regnum=\"" +
         std::to_string(regno) + "\" type=\"" + type + "\"/>\n";
}

// Every register carries its number, so that GDB's numbering cannot drift
// from the 'g' layout; the vector type lets `p $v0` show the register as
// doubles, words, halves, bytes or one quadword, signed or not.
std::string build() {
  // In cpsr_bits, start and end are bit numbers with both ends included: EL, from 2 to 3, is two
  // bits wide.
  std::string x =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>aarch64</architecture>\n"
      "<feature name=\"org.gnu.gdb.aarch64.core\">\n"
      "<flags id=\"cpsr_bits\" size=\"4\">\n"
      "<field name=\"SP\" start=\"0\" end=\"0\"/>\n"
      "<field name=\"EL\" start=\"2\" end=\"3\"/>\n"
      "<field name=\"F\" start=\"6\" end=\"6\"/>\n"
      "<field name=\"I\" start=\"7\" end=\"7\"/>\n"
      "<field name=\"A\" start=\"8\" end=\"8\"/>\n"
      "<field name=\"D\" start=\"9\" end=\"9\"/>\n"
      "<field name=\"IL\" start=\"20\" end=\"20\"/>\n"
      "<field name=\"SS\" start=\"21\" end=\"21\"/>\n"
      "<field name=\"V\" start=\"28\" end=\"28\"/>\n"
      "<field name=\"C\" start=\"29\" end=\"29\"/>\n"
      "<field name=\"Z\" start=\"30\" end=\"30\"/>\n"
      "<field name=\"N\" start=\"31\" end=\"31\"/>\n"
      "</flags>\n";
  for (unsigned i = 0; i <= 30; ++i) x += reg("x" + std::to_string(i), kRegX0 + i, "uint64");
  x += reg("sp", kRegSp, "data_ptr");
  x += reg("pc", kRegPc, "code_ptr");
  x += reg("cpsr", kRegCpsr, "cpsr_bits");
  // Each vector type fills 16 bytes, such as 2 x 8 or 16 x 1. The unions lay them over one
  // another, so aarch64v comes to the same 128 bits that reg() states for a v register.
  x += "</feature>\n"
       "<feature name=\"org.gnu.gdb.aarch64.fpu\">\n"
       "<vector id=\"v2d\" type=\"ieee_double\" count=\"2\"/>\n"
       "<vector id=\"v2u\" type=\"uint64\" count=\"2\"/>\n"
       "<vector id=\"v2i\" type=\"int64\" count=\"2\"/>\n"
       "<vector id=\"v4f\" type=\"ieee_single\" count=\"4\"/>\n"
       "<vector id=\"v4u\" type=\"uint32\" count=\"4\"/>\n"
       "<vector id=\"v4i\" type=\"int32\" count=\"4\"/>\n"
       "<vector id=\"v8f\" type=\"ieee_half\" count=\"8\"/>\n"
       "<vector id=\"v8u\" type=\"uint16\" count=\"8\"/>\n"
       "<vector id=\"v8i\" type=\"int16\" count=\"8\"/>\n"
       "<vector id=\"v16u\" type=\"uint8\" count=\"16\"/>\n"
       "<vector id=\"v16i\" type=\"int8\" count=\"16\"/>\n"
       "<vector id=\"v1u\" type=\"uint128\" count=\"1\"/>\n"
       "<vector id=\"v1i\" type=\"int128\" count=\"1\"/>\n"
       "<union id=\"vnd\"><field name=\"f\" type=\"v2d\"/><field name=\"u\" type=\"v2u\"/>"
       "<field name=\"s\" type=\"v2i\"/></union>\n"
       "<union id=\"vns\"><field name=\"f\" type=\"v4f\"/><field name=\"u\" type=\"v4u\"/>"
       "<field name=\"s\" type=\"v4i\"/></union>\n"
       "<union id=\"vnh\"><field name=\"f\" type=\"v8f\"/><field name=\"u\" type=\"v8u\"/>"
       "<field name=\"s\" type=\"v8i\"/></union>\n"
       "<union id=\"vnb\"><field name=\"u\" type=\"v16u\"/><field name=\"s\" type=\"v16i\"/></union>\n"
       "<union id=\"vnq\"><field name=\"u\" type=\"v1u\"/><field name=\"s\" type=\"v1i\"/></union>\n"
       "<union id=\"aarch64v\"><field name=\"d\" type=\"vnd\"/><field name=\"s\" type=\"vns\"/>"
       "<field name=\"h\" type=\"vnh\"/><field name=\"b\" type=\"vnb\"/><field name=\"q\" type=\"vnq\"/></union>\n";
  // v0..v31 take numbers 34 to 65, and fpsr and fpcr follow at 66 and 67. With the 34 core
  // registers that makes kRegisterCount, 68.
  for (unsigned i = 0; i < 32; ++i) x += reg("v" + std::to_string(i), kRegV0 + i, "aarch64v");
  x += reg("fpsr", kRegFpsr, "uint32");
  x += reg("fpcr", kRegFpcr, "uint32");
  x += "</feature>\n"
       "</target>\n";
  return x;
}

}  // namespace

std::string_view target_xml() {
  // The static is built on the first call, safely even if threads race to it. The view points into
  // it, so a plain local would leave callers with a dangling view.
  static const std::string xml = build();
  return xml;
}

}  // namespace vexo::debug
