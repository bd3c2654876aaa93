// Stands in for the audio worklet in this small build.
class Silent extends AudioWorkletProcessor {
  process() {
    return true;
  }
}
registerProcessor("pcm-mono", Silent);
