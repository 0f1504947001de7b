// Runs face-api's own JavaScript (TensorFlow.js on its WebAssembly backend) on binary PPM pictures and prints,
// for each, one JSON line with the faces it finds: box, score, age, P(male) and the seven expressions. With
// --repeat n (for the benchmark) each picture is analysed n more times and the line also holds the CPU and
// wall milliseconds one analysis took on average.
//   NODE_PATH=<oracle node_modules> node faceapi-oracle.js [--repeat n] <face-api package folder> <input size> <picture.ppm>...
'use strict';

const fs = require('fs');
const path = require('path');

function readPpm(file) {
  const data = fs.readFileSync(file);
  // Header: P6, width, height, maxval, each followed by whitespace; no comments in the files we write.
  const fields = [];
  let pos = 0;
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(data[pos]))) pos++;
    const start = pos;
    while (!/\s/.test(String.fromCharCode(data[pos]))) pos++;
    fields.push(data.toString('latin1', start, pos));
  }
  pos++;
  const [magic, width, height, maxval] = [fields[0], Number(fields[1]), Number(fields[2]), Number(fields[3])];
  if (magic !== 'P6' || maxval !== 255) throw new Error(`${file}: not an 8-bit binary PPM`);
  return { width, height, pixels: data.subarray(pos, pos + width * height * 3) };
}

async function main() {
  const args = process.argv.slice(2);
  const repeat = args[0] === '--repeat' ? Number(args.splice(0, 2)[1]) : 0;
  const [packageDir, size, ...pictures] = args;
  const faceapi = require(path.join(path.resolve(packageDir), 'dist/face-api.node-wasm.js'));
  await faceapi.tf.setBackend('wasm');
  await faceapi.tf.ready();
  const models = path.join(path.resolve(packageDir), 'model');
  await faceapi.nets.tinyFaceDetector.loadFromDisk(models);
  await faceapi.nets.ageGenderNet.loadFromDisk(models);
  await faceapi.nets.faceExpressionNet.loadFromDisk(models);
  const options = new faceapi.TinyFaceDetectorOptions({ inputSize: Number(size), scoreThreshold: 0.5 });
  for (const file of pictures) {
    const { width, height, pixels } = readPpm(file);
    const tensor = faceapi.tf.tensor3d(Int32Array.from(pixels), [height, width, 3], 'int32');
    const analyse = () => faceapi.detectAllFaces(tensor, options).withAgeAndGender().withFaceExpressions();
    const found = await analyse();
    const timing = {};
    if (repeat > 0) {
      const cpu = process.cpuUsage();
      const wall = process.hrtime.bigint();
      for (let i = 0; i < repeat; i++) await analyse();
      const used = process.cpuUsage(cpu);
      timing.cpuMs = (used.user + used.system) / 1000 / repeat;
      timing.wallMs = Number(process.hrtime.bigint() - wall) / 1e6 / repeat;
    }
    tensor.dispose();
    const faces = found.map((f) => ({
      box: [f.detection.box.x, f.detection.box.y, f.detection.box.width, f.detection.box.height],
      score: f.detection.score,
      age: f.age,
      male: f.gender === 'male' ? f.genderProbability : 1 - f.genderProbability,
      expressions: ['neutral', 'happy', 'sad', 'angry', 'fearful', 'disgusted', 'surprised'].map((e) => f.expressions[e]),
    }));
    const backend = faceapi.tf.getBackend();
    process.stdout.write(`${JSON.stringify({ file: path.basename(file), backend, faces, ...timing })}\n`);
  }
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
