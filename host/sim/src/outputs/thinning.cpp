// The thinning of samples (MakeThinningSink): in front of another output,
// it keeps the first sample of each stretch of virtual time and every failed
// call, and passes everything else on.
//
// Calls nothing but the sink it feeds.
#include "sim/timeline.h"

namespace sim {
namespace {

class ThinningSink final : public Sink {
 public:
  ThinningSink(Sink* inner, Millis every) : inner_(inner), every_(every ? every : 1) {}

  void OnRunStart(const RunStart& start) override {
    haveKept_ = false;
    inner_->OnRunStart(start);
  }
  void OnSample(const Sample& s) override {
    // A failed call is rare and is what a reader of thinned data looks for.
    const Millis window = s.at / every_;
    if (s.ok && haveKept_ && window == keptWindow_) return;
    if (s.ok) {
      keptWindow_ = window;
      haveKept_ = true;
    }
    inner_->OnSample(s);
  }
  void OnEvent(const Event& e) override { inner_->OnEvent(e); }
  void OnExpectation(const Expectation& x) override { inner_->OnExpectation(x); }
  void Finish(const Summary& m) override { inner_->Finish(m); }
  void Close() override { inner_->Close(); }
  bool TakesSamples() const override { return inner_->TakesSamples(); }

 private:
  Sink* inner_;
  Millis every_;
  Millis keptWindow_ = 0;
  bool haveKept_ = false;
};

}  // namespace

std::unique_ptr<Sink> MakeThinningSink(Sink* inner, Millis every) {
  return std::make_unique<ThinningSink>(inner, every);
}

}  // namespace sim
