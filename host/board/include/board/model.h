// The interface between the board's address map and one peripheral model.
//
// The address map owns the models, routes every READ_REGISTER_ / WRITE_REGISTER_
// access that lands in a model's block to it (whether the address is the static
// one or a view made by VirtualCopy), and logs the access.  A model sees byte
// offsets within its block and the access width.
#pragma once

#include <cstdint>
#include <string_view>

namespace board {

class Model {
 public:
  virtual ~Model() = default;

  // Short name for logs and guest errors ("gpio", "ac97", "ost", "pwm").
  virtual std::string_view Name() const = 0;
  // Static kernel address and size of the register block.
  virtual std::uint32_t Base() const = 0;
  virtual std::uint32_t Size() const = 0;

  // width is 1, 2 or 4.  Return false for an offset or width the model does
  // not implement: the address map reports it as a guest error, which fails
  // the test that caused it.
  virtual bool Read(std::uint32_t offset, unsigned width, std::uint32_t* value) = 0;
  virtual bool Write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;

  // Back to the power-on state.
  virtual void Reset() = 0;
};

}  // namespace board
