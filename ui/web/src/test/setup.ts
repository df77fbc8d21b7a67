import { configure } from "@testing-library/react";

// waitFor and the findBy queries give up after one second by default, which a loaded machine can
// take between two steps that are both right; they wait for what they look for within the test's
// own time limit instead.
configure({ asyncUtilTimeout: 15000 });
