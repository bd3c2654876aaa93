import("./lazy-f2.js").then((m) => m.show(document.getElementById("root")));
