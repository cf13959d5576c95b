// The tests' tools script of the compressed viewer page: it only leaves a
// marker that the viewer shows, proving it was decoded and run.
var PelmeterToolsMarker = 'pelmeter-tools-ran';
