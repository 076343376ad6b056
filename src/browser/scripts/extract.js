(function(){var cfg=JSON.parse(__SPEC__);var t0=Date.now();
function txt(el){return (el.textContent||'').replace(/\s+/g,' ').trim();}
function one(root,f){var el=root.querySelector(f.selector);if(!el)return null;if(f.attr)return el.getAttribute(f.attr);return txt(el);}
function row(root){var o={};cfg.fields.forEach(function(f){o[f.name]=one(root,f);});return o;}
if(!cfg.container)return {rows:row(document)};
var els=document.querySelectorAll(cfg.container);var max=Math.min(els.length,cfg.limit||__ROWS__);var rows=[];
for(var i=0;i<max;i++){if(Date.now()-t0>__BUDGET__)break;rows.push(row(els[i]));}
return {rows:rows,total:els.length};})()
